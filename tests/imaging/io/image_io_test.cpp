/*
 * Drives TImageIO with fake codecs and checks its own part of the work: choosing a reader or
 * writer, the abort flag, the finish and progress events, temporary files, stream headers,
 * conversions and threads. The fixture enters fakes into the format registry; TImageIO picks one
 * by extension, number or content and calls it. The fake takes its behaviour from the shared
 * Recorder and stores there what it was given, so a test sets the recorder, calls TImageIO and
 * then reads the recorder, the events and the files. Files go into a temporary folder, apart from
 * one relative name that its test removes itself.
 */
#include "imaging/io/image_io.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "imaging/codecs/register_formats.h"
#include "imaging/io/content_detection.h"
#include "imaging/io/format_registry.h"
#include "tests/support/image_test_support.h"

namespace img {
namespace {

using Bytes = std::vector<uint8_t>;
using image_test::ReadText;

// The eight signature bytes of a PNG file followed by zeros. That is enough for detection by
// content, and no real decoder ever sees it here.
const Bytes kPng = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0};

// What the recording codec saw and how it is to behave.
struct Recorder {
  // One entry per codec call, such as "read 8" or "write 8", so the size also shows whether a
  // second codec was tried.
  std::vector<std::string> log;
  // reader behaviour
  int width = 6, height = 4;
  TImgPixelFormat format = imgBGR24;
  // Zero stands for a file without a resolution; the loader then puts in its defaults.
  int dpiX = 0, dpiY = 0;
  bool failRead = false;
  bool throwOnRead = false;
  bool withMask = false;
  int imageCount = 1;
  // writer behaviour
  bool failWrite = false;
  bool writeNothing = false;  // reports success without a byte
  // observations
  bool preview = false;
  // The numeric observations start at values that no check expects, so a check cannot pass merely
  // because the codec was never called.
  int64_t dataLimit = -2;
  bool fromCurrent = false;
  int64_t position = -1;
  TImgPixelFormat writtenFormat = imgNone;
  bool maskGiven = false;
  bool codeStream = false;
  int iconCount = -1;
  std::vector<int> rowsReported;
  std::thread::id thread;
};

// Gives each test a fresh registry full of fakes, a TImageIO with counting event handlers and an
// empty folder. The fakes hold a pointer to the fixture, which ties the registry contents to its
// lifetime.
class ImageIOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitFormatRegistry();
    EnterBuiltInFormatRecords();
    ASSERT_FALSE(folder_.empty());
    // Numbers left out here have no fake writer, and PostScript, PDF and the metafiles have no
    // reader either. Number 15 lies in the range but has no record; SetFormatProcs refuses it and
    // the result is ignored.
    for (int32_t id = 1; id <= 20; ++id)
      if (id != ioPS && id != ioPDF && id != ioCUR && id != ioWMF && id != ioEMF && id != ioRAW)
        InstallFake(id);
    // Readers only, as the real codecs of these formats are.
    InstallFakeReader(ioCUR);
    InstallFakeReader(ioRAW);
    io_.OnFinishWork = [this](TImageIO*) { ++finished_; };
    io_.OnProgress = [this](void*, int percent) { progress_.push_back(percent); };
  }
  void TearDown() override {
    // The registered procedures capture this fixture, so they have to be dropped before it is
    // destroyed; otherwise the registry would keep dangling pointers.
    InitFormatRegistry();
  }

  // Builds a reader for one format number. It records its arguments, then may throw, then fills
  // the parameters, and only after that touches the image. This order matters to the tests:
  // observations survive a throw, and a preview returns with parameters but no pixels.
  TReadProc FakeReader(int32_t id) {
    return [this, id](TStream& stream, TImgBitmap& image, TIOParamsVals& params, TCodecProgress& progress,
                      TCodecReadArgs& args) {
      Recorder& r = rec_;
      r.log.push_back("read " + std::to_string(id));
      r.preview = args.PreviewOnly;
      r.dataLimit = args.DataLimit;
      r.fromCurrent = args.FromCurrentPosition;
      r.position = stream.Position();
      r.thread = std::this_thread::get_id();
      if (r.throwOnRead) throw std::runtime_error("reader failed");
      params.ImageWidth = r.width;
      params.ImageHeight = r.height;
      params.SetDotsPerInchX(r.dpiX);
      params.SetDotsPerInchY(r.dpiY);
      args.ImageCount = r.imageCount;
      // Leaves before the pixels, the abort switch and the mask, so failRead has no effect on a
      // preview; throwOnRead has.
      if (args.PreviewOnly) return;
      if (!image.Allocate(r.width, r.height, r.format)) return;
      image.Fill(0x0000FF);  // red
      // The percentage is the row counter times this factor. With the default four rows it is 25
      // per row, and the last row reports 100.
      progress.PerRowFactor = 100.0 / r.height;
      for (int row = 0; row < r.height; ++row) {
        progress.RowCounter = row + 1;
        // A false result means that the load was cancelled. The row is noted after the check, so
        // rowsReported holds only the rows that were accepted.
        if (!progress.ReportRow()) break;
        r.rowsReported.push_back(row);
      }
      if (r.failRead) progress.SetAborted();
      if (r.withMask) {
        args.Mask = std::make_unique<TImgMask>();
        args.Mask->Allocate(r.width, r.height, 8);
        args.Mask->Fill(255);
        // One transparent pixel in an opaque mask, so a test can tell a mask that was carried over
        // from an alpha channel that was merely created.
        args.Mask->SetPixel(0, 0, 0);
      }
    };
  }

  // Builds a writer whose output is the text "image " and the format number. A test can thus read
  // from the file or stream which writer ran, and the length is known: 7 bytes for a one-digit
  // number.
  TWriteProc FakeWriter(int32_t id) {
    return [this, id](TStream& stream, TImgBitmap& image, TIOParamsVals&, TCodecProgress& progress,
                      const TCodecWriteArgs& args) {
      Recorder& r = rec_;
      r.log.push_back("write " + std::to_string(id));
      r.writtenFormat = image.PixelFormat();
      r.maskGiven = args.Mask != nullptr;
      r.codeStream = args.CodeStream;
      r.iconCount = args.IconCount;
      const std::string text = r.writeNothing ? "" : "image " + std::to_string(id);
      stream.Write(text.data(), int64_t(text.size()));
      // Fails after the bytes are out, so the caller is left with a partly written target to
      // dispose of.
      if (r.failWrite) progress.SetAborted();
    };
  }

  void InstallFake(int32_t id) {
    TFormatProcs procs;
    procs.Read = FakeReader(id);
    procs.Write = FakeWriter(id);
    SetFormatProcs(id, procs);
  }
  void InstallFakeReader(int32_t id) {
    TFormatProcs procs;
    procs.Read = FakeReader(id);
    SetFormatProcs(id, procs);
  }
  // Adds number 10001 with default traits. Without the test procedure the format can be found by
  // extension or number, but it has no check of its own for content.
  void AddRunTimeFormat(bool withTest) {
    FormatRecord record;
    record.FormatId = 10001;
    record.DisplayName = "Extra";
    record.ExtensionList = "XYZ;XY2";
    record.ReadProc = FakeReader(10001);
    record.WriteProc = FakeWriter(10001);
    if (withTest)
      record.TestProc = [](TStream& stream) {
        // Moves the stream by up to three bytes and does not go back. A stream shorter than that
        // fails the length comparison.
        char c[3] = {};
        return stream.Read(c, 3) == 3 && std::string(c, 3) == "XYZ";
      };
    AddFormat(record);
  }

  std::string Path(const std::string& name) const { return folder_ + "/" + name; }
  // The default content is the same 32 bytes whatever the name, so when different readers run, the
  // name alone has made the difference.
  std::string WriteFile(const std::string& name, const Bytes& bytes = Bytes(32, 7)) {
    image_test::WriteFile(Path(name), bytes);
    return Path(name);
  }
  std::string LastLog() const { return rec_.log.empty() ? "" : rec_.log.back(); }
  // Clears the log and the event records only. Behaviour switches in rec_, the rows reported and
  // the state of io_, including AbortFlag, carry over, so tests set those back themselves.
  void Reset() {
    rec_.log.clear();
    finished_ = 0;
    progress_.clear();
  }

  Recorder rec_;
  TImageIO io_;
  int finished_ = 0;
  std::vector<int> progress_;
  // Must stay declared before folder_, which is initialised from it; members are initialised in
  // the order of declaration.
  const image_test::TempFolder temp_{"lumora-io"};
  const std::string folder_ = temp_.Path();
};

TEST_F(ImageIOTest, ExtensionChoosesTheReader) {
  // Most extensions come from the registry's lists. "win" does not: the registry lookup does not
  // know it, yet loading a file of that name runs the Targa reader, number 11.
  const struct {
    const char* name;
    int32_t id;
  } cases[] = {
      {"a.JPG", 3},  {"a.jpeg", 3}, {"a.jpe", 3},   {"a.png", 8},  {"a.tif", 1},   {"a.TIFF", 1},
      {"a.g3f", 1},  {"a.pcx", 4},  {"a.dcx", 19},  {"a.gif", 2},  {"a.bmp", 5},   {"a.rle", 5},
      {"a.cur", 7},  {"a.ico", 6},  {"a.win", 11},  {"a.vst", 11}, {"a.pbm", 12},  {"a.wbmp", 16},
      {"a.jp2", 13}, {"a.j2c", 14}, {"a.nef", 20},  {"a.DCR", 20}, {"a.pix", 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    const std::string path = WriteFile(c.name);
    io_.LoadFromFile(path);
    EXPECT_EQ(LastLog(), "read " + std::to_string(c.id));
    // Exactly one codec call per load: no other reader is tried first.
    EXPECT_EQ(rec_.log.size(), 1u);
    EXPECT_EQ(io_.AbortFlag, 0);
    EXPECT_EQ(io_.IOParams().FormatId, c.id);
    EXPECT_EQ(io_.IOParams().SourceFileName, path);
    EXPECT_EQ(io_.Image()->Width(), 6);
    EXPECT_EQ(finished_, 1);
    ASSERT_FALSE(progress_.empty());
    EXPECT_EQ(progress_.back(), 100);
  }
}

TEST_F(ImageIOTest, FailuresSetTheAbortFlagAndStillFinish) {
  const std::string jpeg = WriteFile("a.jpg");
  rec_.failRead = true;
  io_.LoadFromFile(jpeg);
  EXPECT_EQ(io_.AbortFlag, 1);
  EXPECT_EQ(finished_, 1);
  rec_.failRead = false;

  Reset();
  // A file that cannot be opened raises an exception and also sets the flag and fires the finish
  // event. Other failures in this test are reported through the flag and the event without an
  // exception.
  EXPECT_THROW(io_.LoadFromFile(Path("missing.jpg")), EFOpenError);
  EXPECT_EQ(io_.AbortFlag, 1);
  EXPECT_EQ(finished_, 1);

  Reset();
  EXPECT_THROW(io_.LoadBmpFile(Path("missing.bmp")), EFOpenError);
  EXPECT_EQ(io_.AbortFlag, 1);  // read as failed, whatever the previous outcome
  EXPECT_EQ(finished_, 1);

  Reset();
  io_.LoadFromFile(WriteFile("a.xyz"));  // no format knows it
  EXPECT_EQ(io_.AbortFlag, 1);
  EXPECT_EQ(finished_, 1);
  // The load ends before any codec is called, as no record lists this extension.
  EXPECT_TRUE(rec_.log.empty());

  Reset();
  io_.LoadFromFile("");
  EXPECT_EQ(io_.AbortFlag, 1);
  EXPECT_EQ(finished_, 1);

  // A format whose codec is not registered fails, and the image stays.
  Reset();
  io_.LoadFromFile(jpeg);
  ClearFormatProcs(ioJPEG);
  // Blue puts 0xFF into the first byte of a BGR pixel, where the red of the fake reader has 0. The
  // check on that byte below therefore shows whether the image was touched.
  io_.Image()->Fill(0xFF0000);
  io_.LoadFromFile(jpeg);
  EXPECT_EQ(io_.AbortFlag, 1);
  // Two loads since the last reset, one good and one failed, and each fired the event once.
  EXPECT_EQ(finished_, 2);
  EXPECT_EQ(rec_.log.size(), 1u);
  EXPECT_EQ(io_.Image()->GetScanline(0)[0], 0xFF);  // still blue
}

TEST_F(ImageIOTest, SavesLeaveNoEmptyOrDamagedFile) {
  io_.Image()->Allocate(4, 4, imgBGR24);

  io_.SaveToFile(Path("good.png"));
  EXPECT_EQ(io_.AbortFlag, 0);
  EXPECT_EQ(ReadText(Path("good.png")), "image 8");
  EXPECT_EQ(finished_, 1);

  // A writer that fails: no file, and an existing file keeps its content.
  Reset();
  rec_.failWrite = true;
  io_.SaveToFile(Path("bad.png"));
  EXPECT_EQ(io_.AbortFlag, 1);
  EXPECT_FALSE(std::ifstream(Path("bad.png")).good());
  io_.SaveToFile(Path("good.png"));
  EXPECT_EQ(io_.AbortFlag, 1);
  EXPECT_EQ(ReadText(Path("good.png")), "image 8");
  rec_.failWrite = false;

  // A writer that claims success but wrote nothing: that is no image either.
  Reset();
  // The writer raises no abort here, so the saver itself has to notice that zero bytes were
  // written and keep the old file.
  rec_.writeNothing = true;
  io_.SaveToFile(Path("good.png"));
  EXPECT_EQ(io_.AbortFlag, 1);
  EXPECT_EQ(ReadText(Path("good.png")), "image 8");
  rec_.writeNothing = false;

  // Formats nothing can write: a cursor, metafiles, camera raw through the
  // registry (no finish event there), PostScript through its own method.
  for (const char* name : {"a.cur", "a.wmf", "a.emf", "a.nef"}) {
    Reset();
    // The previous round left the flag at 1. It is cleared so that the check proves that this save
    // set it.
    io_.AbortFlag = 0;
    io_.SaveToFile(Path(name));
    EXPECT_EQ(io_.AbortFlag, 1) << name;
    EXPECT_EQ(finished_, 0) << name;
    EXPECT_FALSE(std::ifstream(Path(name)).good()) << name;
  }
  Reset();
  io_.SaveToFile(Path("a.ps"));
  EXPECT_EQ(io_.AbortFlag, 1);
  // Unlike the registry route in the loop above, this route does fire the finish event, even
  // though nothing is written.
  EXPECT_EQ(finished_, 1);
  EXPECT_FALSE(std::ifstream(Path("a.ps")).good());

  // Nothing but the one good file is left behind.
  EXPECT_EQ(temp_.Entries(), std::vector<std::string>{"good.png"});

  // A folder that does not exist.
  Reset();
  // Creating the target fails with an exception, but the flag is set and the event is fired as
  // well, so a caller waiting for the event is not left hanging.
  EXPECT_THROW(io_.SaveToFile(Path("none/a.png")), EFCreateError);
  EXPECT_EQ(io_.AbortFlag, 1);
  EXPECT_EQ(finished_, 1);
}

// A caller that hands over its own temporary: every save writes that file
// and makes no other, and a failed save leaves nothing at all.
TEST_F(ImageIOTest, SaveInPlaceWritesTheNamedFileAndNoOther) {
  // Adds the .xyz format so that the run-time route is covered beside the built-in formats, whose
  // saves go through other code.
  AddRunTimeFormat(false);
  io_.SaveInPlace = true;
  const struct {
    const char* name;
    bool failWrite, writeNothing;
    const char* written;  // nullptr: no file
  } cases[] = {
      {"a.png", false, false, "image 8"}, {"a.tga", false, false, "image 11"},
      {"a.xyz", false, false, "image 10001"}, {"a.png", true, false, nullptr},
      {"a.png", false, true, nullptr},   {"a.xyz", true, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.failWrite ? " failing" : c.writeNothing ? " empty" : ""));
    // Sets up the image afresh for each round, as a save may convert the pixel format of the image
    // it is given.
    ASSERT_TRUE(io_.Image()->Allocate(4, 4, imgBGR24));
    rec_.failWrite = c.failWrite;
    rec_.writeNothing = c.writeNothing;
    // The file is created beforehand only for rounds that should succeed. In failing rounds the
    // folder starts empty and must be empty again afterwards.
    if (c.written) {
      // The caller's temporary exists already; a second name on it shows
      // that the data went into that file rather than replaced it.
      WriteFile(c.name, {});
      std::filesystem::create_hard_link(Path(c.name), Path("link"));
    }
    io_.SaveToFile(Path(c.name));
    EXPECT_EQ(io_.AbortFlag, c.written ? 0 : 1);
    if (c.written) {
      EXPECT_EQ(ReadText(Path("link")), c.written);
      EXPECT_EQ(temp_.Entries(), (std::vector<std::string>{c.name, "link"}));
    } else {
      EXPECT_TRUE(temp_.Entries().empty());
    }
    // Removes both names so that the next round starts with an empty folder. After a failed save
    // there is nothing to remove and the result is ignored.
    std::remove(Path(c.name).c_str());
    std::remove(Path("link").c_str());
  }
  // The last round left failWrite set. A new recorder clears it, as the text output below runs the
  // fake PNG writer.
  rec_ = Recorder();
  io_.SaveToText(Path("a.txt"), ioPNG, 2);
  EXPECT_EQ(io_.AbortFlag, 0);
  EXPECT_EQ(temp_.Entries(), std::vector<std::string>{"a.txt"});
}

// Names the caller mapped already are used as given: a folder spelled in
// another case is not looked for, while stored names are.
TEST_F(ImageIOTest, NativeFileNamesAreNotMappedAgain) {
  ASSERT_TRUE(std::filesystem::create_directory(Path("Pics")));
  WriteFile("Pics/a.png");
  ASSERT_TRUE(io_.Image()->Allocate(4, 4, imgBGR24));
  // The folder on disk is "Pics". By default the load finds it under the other spelling, and the
  // save below puts its file there too instead of failing.
  io_.LoadFromFile(Path("pics/a.png"));
  EXPECT_EQ(io_.AbortFlag, 0);
  io_.SaveToFile(Path("pics/b.png"));
  EXPECT_EQ(ReadText(Path("Pics/b.png")), "image 8");

  io_.NativeFileNames = true;
  // With mapping off, the wrong case is just a missing folder: reading fails on open and writing
  // on create. This presumes a file system that tells upper from lower case.
  EXPECT_THROW(io_.LoadFromFile(Path("pics/a.png")), EFOpenError);
  EXPECT_THROW(io_.SaveToFile(Path("pics/c.png")), EFCreateError);
  io_.LoadFromFile(Path("Pics/a.png"));
  EXPECT_EQ(io_.AbortFlag, 0);
}

TEST_F(ImageIOTest, WritersGetThePixelFormatTheyTake) {
  TImgBitmap& image = *io_.Image();
  // Each row gives the image's format before the save, the format the writer must receive, and
  // whether it is handed a mask. The Targa row, for instance, starts with 48-bit colour, arrives
  // as 24-bit and still carries its mask.
  const struct {
    const char* name;
    TImgPixelFormat before;
    TImgPixelFormat written;
    bool mask;
  } cases[] = {
      {"a.jpg", imgPal8, imgBGR24, false},   {"a.jpg", imgBW1, imgBW1, false},
      {"a.png", imgPal8, imgPal8, true},     {"a.png", imgRGB48, imgRGB48, true},
      {"a.tga", imgRGB48, imgBGR24, true},   {"a.bmp", imgGray8, imgGray8, false},
      {"a.wbmp", imgGray8, imgBGR24, false}, {"a.j2k", imgGray8, imgBGR24, false},
      {"a.tif", imgCMYK, imgCMYK, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(image.Allocate(4, 2, c.before));
    // Called for its effect: the image now has an alpha channel, so a missing mask means that the
    // format does not take one, not that there was none to give.
    image.GetAlphaChannel();
    io_.SaveToFile(Path(c.name));
    EXPECT_EQ(rec_.writtenFormat, c.written);
    EXPECT_EQ(image.PixelFormat(), c.written);  // the caller's image is converted
    EXPECT_EQ(rec_.maskGiven, c.mask);
  }
  EXPECT_TRUE(rec_.codeStream == false);
  // Number 14 and number 13 differ for the writer in this flag: a bare code stream for .j2k, not
  // for .jp2.
  io_.SaveToFile(Path("b.j2k"));
  EXPECT_TRUE(rec_.codeStream);
  io_.SaveToFile(Path("b.jp2"));
  EXPECT_FALSE(rec_.codeStream);

  // Icons: the leading sizes that are set, at most 16.
  io_.IOParams().IcoSizes.fill(TIcoSize{});
  io_.IOParams().IcoSizes[0] = {32, 32};
  io_.IOParams().IcoSizes[1] = {16, 16};
  // Slot 2 is left empty, so counting stops there. Slots 0 and 1 give a count of 2 and the size in
  // slot 3 is not used.
  io_.IOParams().IcoSizes[3] = {48, 48};
  io_.SaveToFile(Path("a.ico"));
  EXPECT_EQ(rec_.iconCount, 2);
}

TEST_F(ImageIOTest, NumberAndContentChooseTheReader) {
  AddRunTimeFormat(true);
  const std::string file = WriteFile("picture.jpg");
  // The given number wins over the name: a file called .jpg goes to the PNG reader.
  io_.LoadFileAsType(file, ioPNG);
  EXPECT_EQ(LastLog(), "read 8");
  EXPECT_FALSE(rec_.preview);

  // Numbers handled by the registry: a run-time format, with preview-only.
  io_.LoadFileAsType(file, 10001, true);
  EXPECT_EQ(LastLog(), "read 10001");
  EXPECT_TRUE(rec_.preview);
  EXPECT_EQ(io_.IOParams().FormatId, 10001);
  EXPECT_EQ(io_.AbortFlag, 0);
  Reset();
  io_.LoadFileAsType(file, ioPS);  // nothing reads PostScript
  EXPECT_EQ(io_.AbortFlag, 1);
  EXPECT_EQ(finished_, 1);
  EXPECT_TRUE(rec_.log.empty());

  // Content.
  TImgMemoryStream png;
  // Two bytes in front of the signature show that detection looks at the current position and not
  // at the start, and that the reader gets the stream at that same place.
  png.Write("xx", 2);
  png.Write(kPng.data(), int64_t(kPng.size()));
  png.SetPosition(2);
  io_.LoadFromStream(png);
  EXPECT_EQ(LastLog(), "read 8");
  EXPECT_EQ(rec_.position, 2);
  // The file loads above had stored a name; a load from a stream has none and must clear it.
  EXPECT_EQ(io_.IOParams().SourceFileName, "");
  EXPECT_EQ(io_.IOParams().FormatId, ioPNG);

  TImgMemoryStream extra;
  extra.Write("XYZ data", 8);
  extra.SetPosition(0);
  io_.LoadFromStream(extra);
  EXPECT_EQ(LastLog(), "read 10001");
  // The format's test procedure has read three bytes by then, so the stream must be put back
  // before the reader is called.
  EXPECT_EQ(rec_.position, 0);

  // Number 0 asks for detection by content. With a number given, as in the next load, the content
  // is not consulted: the same PNG bytes go to the WBMP reader.
  io_.LoadFromBuffer(kPng.data(), int64_t(kPng.size()), 0);
  EXPECT_EQ(LastLog(), "read 8");
  io_.LoadFromBuffer(kPng.data(), int64_t(kPng.size()), ioWBMP);
  EXPECT_EQ(LastLog(), "read 16");

  // Detected from the file's content, whatever its name says.
  const std::string disguised = WriteFile("photo.bmp", kPng);
  io_.LoadFromFileAuto(disguised, false);
  EXPECT_EQ(LastLog(), "read 8");
  EXPECT_EQ(io_.IOParams().SourceFileName, disguised);
}

TEST_F(ImageIOTest, RunTimeFormatWriterGetsTheTraitsItDeclares) {
  FormatRecord record;
  record.FormatId = 10001;
  record.DisplayName = "Extra";
  record.ExtensionList = "XYZ";
  record.WriteProc = FakeWriter(10001);
  // With this trait off, the 8-bit grey image is passed on as it is. A record with default traits
  // gets 24-bit pixels instead, as the next test shows.
  record.Traits.Writes24Bit = false;
  record.Traits.WritesMask = true;
  ASSERT_GE(AddFormat(record), 0);
  // Runs the file route and the stream route in turn, since both have to honour the traits.
  for (bool toStream : {false, true}) {
    SCOPED_TRACE(toStream);
    ASSERT_TRUE(io_.Image()->Allocate(3, 3, imgGray8));
    io_.Image()->GetAlphaChannel();  // transparency to keep
    // Cleared so that the second round cannot pass on what the first one recorded.
    rec_.maskGiven = false;
    if (toStream) {
      TImgMemoryStream stream;
      io_.SaveStreamAsType(stream, 10001);
    } else {
      io_.SaveToFile(Path("masked.XYZ"));
    }
    EXPECT_EQ(io_.AbortFlag, 0);
    EXPECT_EQ(rec_.writtenFormat, imgGray8);
    EXPECT_TRUE(rec_.maskGiven);
  }
}

TEST_F(ImageIOTest, RunTimeFormatByExtensionAndNumber) {
  AddRunTimeFormat(false);
  io_.Image()->Allocate(3, 3, imgGray8);
  // Uses the second entry of "XYZ;XY2", so the match is not limited to the first extension of a
  // record.
  io_.SaveToFile(Path("out.XY2"));
  EXPECT_EQ(LastLog(), "write 10001");
  EXPECT_EQ(io_.AbortFlag, 0);
  EXPECT_EQ(rec_.writtenFormat, imgBGR24);
  EXPECT_EQ(ReadText(Path("out.XY2")), "image 10001");
  EXPECT_EQ(io_.IOParams().FormatId, 10001);

  io_.LoadFromFile(Path("out.XY2"));
  EXPECT_EQ(LastLog(), "read 10001");
  EXPECT_EQ(io_.IOParams().SourceFileName, Path("out.XY2"));

  // A run-time reader that throws: caught by the extension dispatch ...
  rec_.throwOnRead = true;
  Reset();
  EXPECT_NO_THROW(io_.LoadFromFile(Path("out.XY2")));
  EXPECT_EQ(io_.AbortFlag, 1);
  EXPECT_EQ(finished_, 1);
  // ... and passed on by the number dispatch, after the finish event.
  Reset();
  EXPECT_THROW(io_.LoadFileAsType(Path("out.XY2"), 10001), std::runtime_error);
  EXPECT_EQ(finished_, 1);
  rec_.throwOnRead = false;

  TImgMemoryStream stream;
  io_.SaveStreamAsType(stream, 10001);
  EXPECT_EQ(stream.Text(), "image 10001");
  io_.AbortFlag = 0;
  // An unknown number sets the flag and throws nothing. The flag was cleared just before, so the 1
  // must come from this call.
  io_.SaveStreamAsType(stream, 10002);
  EXPECT_EQ(io_.AbortFlag, 1);
}

TEST_F(ImageIOTest, ResolutionDefaultsAndAdjustment) {
  const std::string file = WriteFile("a.png");
  // Both 0 and 1 count as no usable resolution and are replaced by the default, each axis on its
  // own.
  rec_.dpiX = 0;
  rec_.dpiY = 1;
  io_.LoadFromFile(file);
  EXPECT_EQ(io_.IOParams().DotsPerInchX, DefaultDpiX);
  EXPECT_EQ(io_.IOParams().DotsPerInchY, DefaultDpiY);
  EXPECT_EQ(DefaultDpiX, 300);

  // 300 x 150 DPI on a 600 x 400 image: the height grows to 800.
  rec_.width = 600;
  rec_.height = 400;
  rec_.dpiX = 300;
  rec_.dpiY = 150;
  // The axis with the lower resolution is stretched to match the other: 400 rows x 300 / 150 =
  // 800. Afterwards both axes carry 300 DPI.
  io_.AutoAdjustDPI = true;
  io_.LoadFromFile(file);
  EXPECT_EQ(io_.Image()->Width(), 600);
  EXPECT_EQ(io_.Image()->Height(), 800);
  EXPECT_EQ(io_.IOParams().ImageHeight, 800);
  EXPECT_EQ(io_.IOParams().DotsPerInchX, 300);
  EXPECT_EQ(io_.IOParams().DotsPerInchY, 300);
  EXPECT_EQ(io_.IOParams().ExifYResolution, 150);  // written around the EXIF side

  // Taller than wide: the width follows. WBMP loads are not adjusted.
  rec_.width = 100;
  rec_.height = 200;
  rec_.dpiX = 100;
  rec_.dpiY = 200;
  // Turns on the filtered variant; the size follows the same rule: 100 columns x 200 / 100 = 200,
  // with both axes at 200 DPI.
  io_.FilteredAdjustDPI = true;
  io_.LoadFromFile(file);
  EXPECT_EQ(io_.Image()->Width(), 200);
  EXPECT_EQ(io_.Image()->Height(), 200);
  EXPECT_EQ(io_.IOParams().DotsPerInchX, 200);
  io_.LoadFromFile(WriteFile("a.wbmp"));
  // The recorder still gives 100 x 200 DPI, which would double the width if this format were
  // adjusted.
  EXPECT_EQ(io_.Image()->Width(), 100);
}

TEST_F(ImageIOTest, ProgressAndCancelling) {
  const std::string file = WriteFile("a.png");
  rec_.height = 8;
  io_.LoadFromFile(file);
  // Eight rows make 12.5 percent each and fractions are cut off: 12.5 gives 12 and 37.5 gives 37.
  // The second 100 does not come from a row; the load sends it when it finishes.
  EXPECT_EQ(progress_, (std::vector<int>{12, 25, 37, 50, 62, 75, 87, 100, 100}));

  Reset();
  // Reset() does not clear this list, and the load above has filled it.
  rec_.rowsReported.clear();
  io_.OnProgress = [this](void* sender, int percent) {
    EXPECT_EQ(sender, &io_);
    progress_.push_back(percent);
    // The fourth row reports 50 and sets the flag, ReportRow() then returns false and the reader
    // stops. Rows 0 to 2 are the ones it noted.
    if (percent >= 50) io_.AbortFlag = 1;
  };
  io_.LoadFromFile(file);
  EXPECT_EQ(rec_.rowsReported, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(io_.AbortFlag, 1);
  // Even a cancelled load ends with 100 percent, so 100 says that the work is over and not that it
  // succeeded.
  EXPECT_EQ(progress_.back(), 100);
  EXPECT_EQ(finished_, 1);
}

TEST_F(ImageIOTest, StreamHeaders) {
  io_.Image()->Allocate(2, 2, imgBGR24);
  io_.StreamHeaders = true;
  TImgMemoryStream stream;
  stream.Write("pre", 3);
  io_.SaveJpegStream(stream);
  const std::string bytes = stream.Text();
  // 3 bytes already in the stream, 12 of header and 7 of "image 3" make 22. The save starts at the
  // current position and leaves earlier data alone.
  ASSERT_EQ(bytes.size(), 3u + 12u + 7u);
  // The header is a four-letter tag, four zero bytes and the data size as a 32-bit number, lowest
  // byte first: 7 here. The explicit length is needed because the text contains zeros.
  EXPECT_EQ(bytes.substr(3, 12), std::string("JFIF\0\0\0\0\x07\0\0\0", 12));
  EXPECT_EQ(bytes.substr(15), "image 3");
  // The size is known only after the data is written, so the header is filled in afterwards. The
  // position must then return to the end of the data.
  EXPECT_EQ(stream.Position(), int64_t(bytes.size()));

  // Read back with headers off: the header is still honoured and the stream
  // is left after the image data.
  io_.StreamHeaders = false;
  stream.Write("tail", 4);
  // Position 3 is where the header starts. Skipping its 12 bytes puts the reader at 15 with a
  // limit of 7, and the stream must end at 15 + 7 = 22, in front of "tail".
  stream.SetPosition(3);
  io_.LoadJpegStream(stream);
  EXPECT_EQ(io_.AbortFlag, 0);
  EXPECT_EQ(rec_.position, 15);
  EXPECT_EQ(rec_.dataLimit, 7);
  EXPECT_EQ(stream.Position(), 22);

  // A PCX write that fails leaves the placeholder, no header.
  io_.StreamHeaders = true;
  rec_.failWrite = true;
  TImgMemoryStream pcx;
  io_.SavePcxStream(pcx);
  EXPECT_EQ(io_.AbortFlag, 1);
  // Twelve zero bytes are written first to reserve the space. They are replaced by the header only
  // on success.
  EXPECT_EQ(pcx.Text().substr(0, 12), std::string(12, '\0'));
  rec_.failWrite = false;

  // A TIFF stream without its header tag is refused.
  TImgMemoryStream tiff;
  tiff.Write("TIFX\0\0\0\0\0\0\0\0II*\0", 16);
  tiff.SetPosition(0);
  // The wrong last letter of the tag is enough for the refusal, although valid TIFF bytes follow.
  // The result 0 stands for no images.
  EXPECT_EQ(io_.LoadTiffStream(tiff), 0);
  EXPECT_EQ(io_.AbortFlag, 1);
  tiff.SetPosition(0);
  tiff.Write("TIFF\0\0\0\0\x04\0\0\0II*\0", 16);
  tiff.SetPosition(0);
  rec_.imageCount = 3;
  EXPECT_EQ(io_.LoadTiffStream(tiff), 3);
  EXPECT_FALSE(rec_.fromCurrent);
  // The header gives 4 as the size, which matches the four bytes behind it.
  EXPECT_EQ(rec_.dataLimit, 4);
}

TEST_F(ImageIOTest, AnimatedGifFramesAreComposed) {
  // Frame i: 2 x 2 pixels at x = 2i on an 8 x 2 screen, grey level 50 (i+1).
  TFormatProcs gif;
  gif.Read = [this](TStream&, TImgBitmap& image, TIOParamsVals& params, TCodecProgress&,
                    TCodecReadArgs& args) {
    // The frame to deliver comes in through the parameters, so the loader has to set the index
    // before each call. The fake returns the bare 2 x 2 frame with its place on the screen, and
    // putting the frames together is left to the loader.
    const int i = params.GifFrameIndex;
    rec_.log.push_back("frame " + std::to_string(i));
    args.ImageCount = rec_.imageCount;
    params.GifScreenWidth = 8;
    params.GifScreenHeight = 2;
    params.GifXPos = 2 * i;
    params.GifYPos = 0;
    params.GifBackgroundColor = TRGB{9, 9, 9};
    image.Allocate(2, 2, imgGray8);
    image.Fill(50 * (i + 1));
  };
  SetFormatProcs(ioGIF, gif);
  rec_.imageCount = 10;
  io_.IOParams().GifFrameIndex = 2;
  const std::string file = WriteFile("a.gif");
  EXPECT_EQ(io_.LoadGifFile(file), 10);
  // Asking for frame 2 reads frames 0 to 2, since later frames are drawn over earlier ones. Frames
  // 3 to 9 are not read.
  EXPECT_EQ(rec_.log, (std::vector<std::string>{"frame 0", "frame 1", "frame 2"}));
  // The loader changes the index while it goes through the frames and must leave the caller's
  // value behind.
  EXPECT_EQ(io_.IOParams().GifFrameIndex, 2);
  TImgBitmap& image = *io_.Image();
  ASSERT_EQ(image.Width(), 8);
  ASSERT_EQ(image.Height(), 2);
  const uint8_t* row = image.GetScanline(1);
  // Frames 0, 1 and 2 cover columns 0-1, 2-3 and 4-5 with 50, 100 and 150. No frame reached
  // columns 6-7, which keep the background value 9 and an alpha of 0.
  EXPECT_EQ(Bytes(row, row + 8), (Bytes{50, 50, 100, 100, 150, 150, 9, 9}));
  EXPECT_EQ(image.GetAlpha(5, 0), 255);
  EXPECT_EQ(image.GetAlpha(6, 0), 0);  // never drawn
  EXPECT_EQ(io_.IOParams().SourceFileName, file);
  EXPECT_EQ(io_.IOParams().FormatId, ioGIF);

  // A single frame, whatever frame is asked for.
  rec_.log.clear();
  rec_.imageCount = 1;
  io_.IOParams().GifFrameIndex = 5;
  EXPECT_EQ(io_.LoadGifFile(file), 1);
  EXPECT_EQ(rec_.log, std::vector<std::string>{"frame 0"});
  // A single image is returned as the reader gave it, 2 pixels wide, and not placed on the 8-pixel
  // screen. The requested index 5 is kept in the parameters but not used for reading.
  EXPECT_EQ(io_.Image()->Width(), 2);
  EXPECT_EQ(io_.IOParams().GifFrameIndex, 5);
}

TEST_F(ImageIOTest, ParamsOnlyReadsLeaveTheImage) {
  const std::string file = WriteFile("a.png", kPng);
  io_.ParamsFromFileFormat(file, ioPNG);
  EXPECT_TRUE(rec_.preview);
  // The preview flag makes the reader stop after the parameters, so the image never gets any
  // pixels.
  EXPECT_TRUE(io_.Image()->IsEmpty());
  EXPECT_EQ(io_.IOParams().ImageWidth, 6);
  EXPECT_EQ(io_.IOParams().FormatId, ioPNG);
  EXPECT_EQ(io_.IOParams().SourceFileName, file);

  io_.ParamsFromFile(file);
  EXPECT_EQ(LastLog(), "read 8");
  EXPECT_EQ(io_.IOParams().FormatId, ioPNG);

  rec_.failRead = true;
  rec_.throwOnRead = true;
  io_.ParamsFromFileFormat(file, ioPNG);
  // A failed parameter read is told by format number 0. The reader's exception does not reach the
  // caller, and neither does the open error of a missing file below, in contrast to LoadFromFile.
  EXPECT_EQ(io_.IOParams().FormatId, 0);
  rec_.throwOnRead = false;

  EXPECT_NO_THROW(io_.ParamsFromFileFormat(Path("missing.png"), ioPNG));
  EXPECT_EQ(io_.IOParams().FormatId, 0);

  TImgMemoryStream stream;
  stream.Write(kPng.data(), int64_t(kPng.size()));
  stream.SetPosition(0);
  io_.ParamsFromStream(stream);
  EXPECT_EQ(io_.IOParams().FormatId, ioPNG);
  EXPECT_EQ(io_.IOParams().SourceFileName, "");
  EXPECT_TRUE(io_.Image()->IsEmpty());
}

TEST_F(ImageIOTest, TextOutput) {
  TImgBitmap& image = *io_.Image();
  image.Allocate(3, 1, imgBGR24);
  uint8_t* row = image.GetScanline(0);
  const uint8_t pixels[9] = {255, 255, 255, 0, 0, 0, 128, 128, 128};
  std::copy(pixels, pixels + 9, row);
  // Number 0 with mode 3 draws the picture in characters, one per pixel here: white becomes a
  // blank, black a W and mid-grey a plus sign.
  io_.SaveToText(Path("picture.txt"), 0, 3);
  EXPECT_EQ(ReadText(Path("picture.txt")), " W+\r\n");

  image.Allocate(3, 1, imgGray8);
  io_.SaveToText(Path("grey.txt"), 0, 3);
  // The character picture is refused for an 8-bit grey image, and no file is left behind.
  EXPECT_EQ(io_.AbortFlag, 1);
  EXPECT_FALSE(std::ifstream(Path("grey.txt")).good());

  // The fake PNG writer gives "image 8" (7 bytes).
  io_.SaveToText("data.png", ioPNG, 0);  // relative: written in the current folder
  const std::string declaration = ReadText("data.png");
  // This file lies in the current folder, where the temporary folder's clean-up does not reach it.
  std::remove("data.png");
  // Mode 0 makes a Pascal array constant. The identifier is the file name with the dot turned into
  // an underscore, and the bytes are those of "image 8" in hexadecimal.
  EXPECT_EQ(declaration,
            "const\r\n"
            "  data_png_Size = 7;\r\n"
            "  data_png : array [0..data_png_Size-1] of byte = (\r\n"
            "    $69,$6D,$61,$67,$65,$20,$38);\r\n");
  io_.SaveToText(Path("c.txt"), ioPNG, 1);
  EXPECT_EQ(ReadText(Path("c.txt")), "\\\\ Size=7\r\n0x69,0x6D,0x61,0x67,0x65,0x20,0x38\r\n");
  io_.SaveToText(Path("b64.txt"), ioPNG, 2);
  // Mode 2 is Base64. Seven bytes are two groups of three and one left over, which makes 12
  // characters ending in two padding signs.
  EXPECT_EQ(ReadText(Path("b64.txt")), "aW1hZ2UgOA==\r\n");
}

TEST_F(ImageIOTest, ImageCounts) {
  TFormatProcs tiff;
  // Takes the first byte of the file as the number of images, so a file holding just the byte 3
  // must be counted as 3. This shows that the count comes from the format's procedure.
  tiff.Count = [](TStream& stream) {
    uint8_t byte = 0;
    stream.Read(&byte, 1);
    return int32_t(byte);
  };
  SetFormatProcs(ioTIFF, tiff);
  EXPECT_EQ(ImageCountOfFile(WriteFile("a.tif", {3})), 3);
  // The JPEG fake has no count procedure, and a file of such a format counts as one image. Files
  // that are missing or of an unknown format give 0 without an exception.
  EXPECT_EQ(ImageCountOfFile(WriteFile("a.jpg")), 1);
  EXPECT_EQ(ImageCountOfFile(Path("missing.tif")), 0);
  EXPECT_EQ(ImageCountOfFile(WriteFile("a.avi")), 0);  // no frame source here
  EXPECT_EQ(ImageCountOfFile(WriteFile("a.xyz")), 0);
}

TEST_F(ImageIOTest, WithoutAnImageNothingHappens) {
  io_.SetAttachedImgBitmap(nullptr);
  EXPECT_EQ(io_.Image(), nullptr);
  io_.LoadFromFile(WriteFile("a.png"));
  // Loading and saving differ without an image: a load returns without the finish event, while the
  // save below sets the flag and does fire it.
  EXPECT_EQ(finished_, 0);
  EXPECT_TRUE(rec_.log.empty());
  io_.SavePngFile(Path("b.png"));
  EXPECT_EQ(io_.AbortFlag, 1);
  EXPECT_EQ(finished_, 1);
  EXPECT_FALSE(std::ifstream(Path("b.png")).good());

  TImgBitmap attached;
  io_.SetAttachedImgBitmap(&attached);
  io_.LoadFromFile(Path("a.png"));
  EXPECT_EQ(attached.Width(), 6);
}

TEST_F(ImageIOTest, AttachedClassLibraryBitmapKeepsNoAlpha) {
  TBitmap bitmap;
  io_.SetAttachedBitmap(&bitmap);
  EXPECT_EQ(io_.AttachedBitmap(), &bitmap);
  // The mask is there to be dropped: this kind of target takes the 6 x 4 pixels but no alpha
  // channel.
  rec_.withMask = true;
  io_.LoadFromFile(WriteFile("a.png"));
  EXPECT_EQ(io_.AbortFlag, 0);
  EXPECT_EQ(bitmap.Width(), 6);
  EXPECT_EQ(bitmap.Height(), 4);
  EXPECT_FALSE(io_.Image()->HasAlphaChannel());
  EXPECT_EQ(io_.GetBitmap(), &bitmap);

  // With an image of its own, the reader's mask becomes the alpha channel.
  io_.SetAttachedBitmap(nullptr);
  io_.LoadFromFile(Path("a.png"));
  ASSERT_TRUE(io_.Image()->HasAlphaChannel());
  // These two pixels are the transparent one and an opaque one from the fake reader's mask, so its
  // values were taken over in place.
  EXPECT_EQ(io_.Image()->GetAlpha(0, 0), 0);
  EXPECT_EQ(io_.Image()->GetAlpha(1, 0), 255);
}

TEST_F(ImageIOTest, AsynchronousModeUsesAWorkerForAttachedImages) {
  const std::string file = WriteFile("a.tif");
  io_.AsyncMode = true;
  io_.LoadFromFile(file);  // its own image: done at once, on this thread
  EXPECT_EQ(rec_.thread, std::this_thread::get_id());
  EXPECT_EQ(finished_, 1);

  Reset();
  TImgBitmap attached;
  io_.SetAttachedImgBitmap(&attached);
  // In this mode the call returns before the file is read, so the number of images is not yet
  // known and -1 is returned instead.
  EXPECT_EQ(io_.LoadTiffFile(file), -1);
  // The worker writes to rec_ and to the attached image without a lock, so nothing may be checked
  // before this wait. It also keeps the local image alive until the worker is done with it.
  io_.WaitThreads(false);
  EXPECT_NE(rec_.thread, std::this_thread::get_id());
  EXPECT_EQ(attached.Width(), 6);
  EXPECT_EQ(io_.AbortFlag, 0);
  EXPECT_EQ(finished_, 1);
  EXPECT_FALSE(io_.InWorkerThread());
}

// Appends a value with its lowest byte first, the byte order of metafiles: 0x464D4520 becomes 20
// 45 4D 46, which reads " EMF".
void PutLe32(Bytes& bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(value >> (8 * i)));
}

// An enhanced metafile with a header and an end record only: a blank picture
// of 32 x 16 pixels on a 96 dots-per-inch reference device.
Bytes MinimalEmf() {
  Bytes emf;
  PutLe32(emf, 1);   // EMR_HEADER
  // The header is 22 values of 4 bytes, 88 in all, and the end record adds 5 values or 20 bytes.
  // Together they make the 108 stated as the file size, so a field added here means changing these
  // numbers too.
  PutLe32(emf, 88);  // record size
  // The bounds include their last pixel, so 31 and 15 stand for 32 and 16 pixels. At 96 DPI, 32
  // pixels are 32 x 2540 / 96 = 846 hundredths of a millimetre, the width in the frame below.
  for (uint32_t v : {0u, 0u, 31u, 15u}) PutLe32(emf, v);     // bounds, device units
  for (uint32_t v : {0u, 0u, 846u, 423u}) PutLe32(emf, v);   // frame, 0.01 mm
  PutLe32(emf, 0x464D4520);  // " EMF"
  PutLe32(emf, 0x10000);     // version
  PutLe32(emf, 108);         // bytes in the file
  PutLe32(emf, 2);           // records
  PutLe32(emf, 1);           // handles (16 bits) and a reserved word
  PutLe32(emf, 0);           // description length
  PutLe32(emf, 0);           // description offset
  PutLe32(emf, 0);           // palette entries
  PutLe32(emf, 1024);        // reference device, pixels
  PutLe32(emf, 768);
  PutLe32(emf, 271);         // reference device, millimetres
  PutLe32(emf, 203);
  PutLe32(emf, 14);  // EMR_EOF
  PutLe32(emf, 20);
  PutLe32(emf, 0);
  PutLe32(emf, 16);
  // The end record closes by repeating its own size.
  PutLe32(emf, 20);
  return emf;
}

// Metafiles are played by the sources library, which this program does not
// link: without its procedures a metafile load fails through the abort flag.
TEST_F(ImageIOTest, MetafileInAStreamFailsWithoutTheSourceProcedures) {
  const Bytes emf = MinimalEmf();
  // Ties the bytes built to the size written in the header. A mismatch could make the load fail
  // for a reason other than the one tested.
  ASSERT_EQ(emf.size(), 108u);
  TImgMemoryStream stream;
  stream.Write(emf.data(), int64_t(emf.size()));
  stream.SetPosition(0);
  io_.LoadFromStream(stream);
  EXPECT_EQ(io_.AbortFlag, 1);
  EXPECT_EQ(finished_, 1);
}

TEST_F(ImageIOTest, OtherSourcesFailCleanly) {
  // The scheme is in capitals and is still not taken for a file name: a missing file would raise
  // an exception, whereas this ends with the flag and the event.
  io_.LoadFromFile("HTTP://127.0.0.1:1/picture.jpg");
  EXPECT_EQ(io_.AbortFlag, 1);
  EXPECT_EQ(finished_, 1);
  EXPECT_TRUE(rec_.log.empty());

  Reset();
  io_.LoadFromFile(WriteFile("clip.avi"));
  EXPECT_EQ(io_.AbortFlag, 1);
  // The number is stored even though the load fails, so a caller can still see which kind of file
  // it was.
  EXPECT_EQ(io_.IOParams().FormatId, ioAVI);
  EXPECT_EQ(finished_, 1);
}

}  // namespace
}  // namespace img
