// The configuration tool's window: which settings file to edit and which
// catalogue to work on, the database status, the settings dialog, the
// database viewer and the thumbnail build.
#pragma once

#include <functional>
#include <memory>

#include <QDialog>
#include <QPointer>

#include "catalogue/img_functions.h"
#include "config-tool/catalogue_access.h"
#include "config-tool/help.h"
#include "config-tool/progress_window.h"
#include "config-tool/qt_prompts.h"
#include "config-tool/tool_state.h"
#include "platform/settings/user_store.h"

class QFontMetrics;
class QLabel;
class QLineEdit;
class QPushButton;

namespace cfg {

class TLinkLabel;
class Tdlgdatabase;

inline constexpr const char* kRegistryKey = "SOFTWARE\\Taviro\\Korvia Manager";
inline constexpr const char* kManagerFolder = "C:\\Program Files\\Korvia Manager";

class TfrmMain : public QDialog {
  Q_OBJECT

 public:
  // prompts and store default to Qt boxes and the user's own store; tests
  // pass their own. makeCatalogue creates the data module on first use.
  explicit TfrmMain(plat::UserPrompts* prompts = nullptr, plat::UserStore* store = nullptr,
                    std::function<std::unique_ptr<CatalogueAccess>()> makeCatalogue = {});
  ~TfrmMain() override;

  ToolState& State() { return state_; }

  // ---- path routines (also the data module's host call-backs) -------------
  std::string fixpath(const std::string& path, bool trailingSeparator);
  std::string PathToWildcardPath(const std::string& path);
  std::string ReadCDRomDrive();

  // ---- operations -----------------------------------------------------------
  void FormShow();
  void FormClose();
  void BrowseConfigFile(const std::string& chosen);  // after the open dialog
  void NewConfigFile(const std::string& chosen);     // lumorafind.ini in the folder picked
  void BrowseDatabase(const std::string& chosen);    // after the folder picker
  void Refresh(bool clicked);
  bool OpenDB(const std::string& folder);
  void ViewDatabase();
  void ConfigureClicked();
  void btnbuildthumbsClick();
  void CreateThumbs();
  bool ShowcancellableProgress(bool show, int position, int max, const std::string& caption,
                               const std::string& message, bool processMessages);

  // A user folder by its shell name ("Desktop", "Personal", "My Pictures",
  // "My Music", "My Video", "Downloads", "Templates", "AppData", "Local
  // AppData") or its XDG name ("DESKTOP", "DOCUMENTS", ...), from the XDG
  // user directories; empty for a name it does not know.
  std::string GetFolderPath(const std::string& name);
  // The path shortened for the control's width: leading folders give way to
  // "…/" one at a time until the text fits the control's font.
  static QString MinimizePathName(const QWidget& control, const QString& path);
  static QString MinimizePathName(const QFontMetrics& metrics, int width, const QString& path);
  // The catalogue folder lumorafind will search (Linux path; empty without a
  // settings file), as the main window shows it.
  std::string SearchEngineDatabase() const;

  // The program folder (where lumorafind.ini is looked for first).
  std::string ProgramFolder;
  // Thumbnails made at once during a build (one per core, at most 8).
  unsigned BuildThreads = 1;
  // The thumbnail component (MakeJpegThumbnail); tests may replace it.
  // Called from the build's worker threads, one thumbnail per call, with
  // Linux paths; `thumb` is the job's own temporary, renamed into place later.
  // On failure it puts what failed into `why` for the error box.
  std::function<bool(const std::string& source, const std::string& thumb, int width, int height, int quality,
                     std::string& why)>
      MakeThumbnail;

  QLineEdit* edtconfigfile = nullptr;
  QLineEdit* edtdbpath = nullptr;
  QLabel* lblname = nullptr;
  QLabel* lbldbfilecount = nullptr;
  QLabel* lbldbstatus = nullptr;
  TLinkLabel* RefreshLink = nullptr;
  QLabel* ProductName = nullptr;
  QPushButton* btnoptions = nullptr;
  QPushButton* btnbuildthumbs = nullptr;
  QPushButton* btnviewdb = nullptr;
  QPushButton* btnhelp = nullptr;
  QLabel* lblsearchdb = nullptr;  // which catalogue lumorafind will search
  QPointer<Tdlginsertinfo> ProgressWindow;
  // Shown by "View Database"; the catalogue viewer is set up by its owner.
  std::function<void(QWidget* parent, CatalogueAccess& catalogue)> ShowDatabaseViewer;
  // Runs the viewer made over the open catalogue (modally); tests look at it instead.
  std::function<void(Tdlgdatabase& viewer)> RunDatabaseViewer;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  // Every way out (Close, the window's close button, Esc) ends here, and each
  // saves as Close does: a change is never dropped without a word.
  void done(int result) override;

 private:
  void BuildWindow();
  void SetStatus(bool available, std::int64_t count, const std::string& name);
  // After a settings file is opened: with no catalogue of its own, the tool
  // works on the one lumorafind searches (the settings' DatabasePath).
  void UseSearchEngineCatalogue();
  void ShowSearchEngineDatabase();
  void ReadSettings();
  // The source of a '%' name; with allowPrompt false a name that would need
  // the question comes back empty with needsPrompt set and nothing changed.
  std::string ResolveWildcardForBuild(const std::string& name, std::string& local, bool& mayAsk, bool allowPrompt,
                                      bool& needsPrompt);

  std::unique_ptr<QtPrompts> ownPrompts_;
  std::unique_ptr<plat::UserStore> ownStore_;
  plat::UserPrompts& prompts_;
  plat::UserStore& store_;
  std::function<std::unique_ptr<CatalogueAccess>()> makeCatalogue_;
  std::unique_ptr<CatalogueAccess> catalogue_;
  ToolState state_;
  bool shown_ = false;
  bool building_ = false;
};

// Texts of the window's boxes.
inline constexpr const char* kNoDbFolderMessage = "You have not specifed a DB folder";
inline constexpr const char* kNoDatabaseMessage = "There is no database in the directory you have selected!";
inline constexpr const char* kNoFindProgramMessage =
    "The Lumora search program, lumorafind, cannot be located  in the selected directory.  Each "
    "configuration file sets the options for the Lumora that is located in that directory.  Are you sure you "
    "want to continue?";
inline constexpr const char* kBesideSourcesDoneMessage =
    "Your thumbnails have been saved beside their source files.";
inline constexpr const char* kBuildCancelledMessage =
    "The thumbnail build was cancelled.  The thumbnails made before it stay beside their source files.";
inline constexpr const char* kNotSearchedSuffix = "(not the catalogue shown above)";

// What a thumbnail build did, for its closing box: "Thumbnails made: 2.
// Skipped (already there): 1.  Failed: 1."
struct BuildCounts {
  std::int64_t Made = 0, Skipped = 0, Failed = 0;
};
std::string BuildCountsText(const BuildCounts& counts);

// Whether a folder holds a catalogue this user can read; `why` says what is
// in the way when it cannot be read.
enum class CatalogueFolderState { kCatalogue, kNoCatalogue, kUnreadable };
CatalogueFolderState CheckCatalogueFolder(const std::string& storedFolder, std::string& why);
// "The catalogue in <folder> cannot be read (<why>)."
std::string UnreadableCatalogueMessage(const std::string& shownFolder, const std::string& why);
// The build's box when the catalogue cannot be opened.
std::string UnavailableCatalogueMessage(const std::string& shownFolder, const std::string& why);

}  // namespace cfg
