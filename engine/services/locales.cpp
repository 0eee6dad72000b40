// Locales and collation: language 0 from our own Windows-1252 tables, every
// other language through ICU.
#include "engine/services/locales.h"

#include <unicode/ucnv.h>
#include <unicode/ucol.h>
#include <unicode/udat.h>
#include <unicode/unum.h>
#include <unicode/ustring.h>
#include <unicode/uvernum.h>


#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>

#include "platform/os/system.h"

namespace ldb {

namespace {

// ---- ICU, opened on first use ------------------------------------------------------

// Language 0, the one catalogues use, never needs ICU; a CGI process that
// answers one request would spend more on loading ICU than on the request.
// So ICU is opened at the first collator, code page or locale format a
// language other than 0 asks for. The names ICU exports carry its version.
#define LDB_ICU_TEXT2(x) #x
// The extra step lets the preprocessor expand the argument before it is quoted. ICU's headers
// rename each call by macro to its versioned symbol, so LDB_ICU_TEXT(ucnv_open) yields the
// exported name; quoting in one step would give the bare text "ucnv_open", and the library name
// would end in the macro's name instead of a number.
#define LDB_ICU_TEXT(x) LDB_ICU_TEXT2(x)

// One slot per ICU function in use. decltype takes the signature from ICU's own header without
// creating a link dependency, so a wrong call still fails to compile while the program starts
// without the library. A new ICU call needs a slot here, a line in LoadIcu and, if it can be the
// first call on a path, an entry in FailingIcuCalls.
struct TIcuCalls {
  decltype(&::ucnv_open) ucnv_open = nullptr;
  decltype(&::ucnv_close) ucnv_close = nullptr;
  decltype(&::ucnv_reset) ucnv_reset = nullptr;
  decltype(&::ucnv_toUChars) ucnv_toUChars = nullptr;
  decltype(&::ucol_open) ucol_open = nullptr;
  decltype(&::ucol_close) ucol_close = nullptr;
  decltype(&::ucol_setStrength) ucol_setStrength = nullptr;
  decltype(&::ucol_setAttribute) ucol_setAttribute = nullptr;
  decltype(&::ucol_strcoll) ucol_strcoll = nullptr;
  decltype(&::unum_open) unum_open = nullptr;
  decltype(&::unum_close) unum_close = nullptr;
  decltype(&::unum_getSymbol) unum_getSymbol = nullptr;
  decltype(&::unum_toPattern) unum_toPattern = nullptr;
  decltype(&::unum_getAttribute) unum_getAttribute = nullptr;
  decltype(&::udat_open) udat_open = nullptr;
  decltype(&::udat_close) udat_close = nullptr;
  decltype(&::udat_toPattern) udat_toPattern = nullptr;
  decltype(&::udat_getSymbols) udat_getSymbols = nullptr;
  decltype(&::u_strToUpper) u_strToUpper = nullptr;
  decltype(&::u_strToLower) u_strToLower = nullptr;
};

// Stores the symbol's address in the slot and reports whether there was one, so that LoadIcu can
// chain the look-ups with && and stop at the first miss.
template <typename F>
bool FindIcuCall(void* library, const char* name, F& call) {
  call = reinterpret_cast<F>(plat::SharedLibrarySymbol(library, name));
  return call != nullptr;
}

// Without ICU every open and case mapping fails as ICU's own would for a
// missing locale, so no other call is ever reached.
TIcuCalls FailingIcuCalls() {
  // Slots not assigned below stay null. Callers therefore have to test the status and the returned
  // pointer of an open before they use a setter, getter or close.
  TIcuCalls calls;
  calls.ucnv_open = [](const char*, UErrorCode* status) -> UConverter* {
    *status = U_MISSING_RESOURCE_ERROR;
    return nullptr;
  };
  calls.ucol_open = [](const char*, UErrorCode* status) -> UCollator* {
    *status = U_MISSING_RESOURCE_ERROR;
    return nullptr;
  };
  calls.unum_open = [](UNumberFormatStyle, const UChar*, int32_t, const char*, UParseError*,
                       UErrorCode* status) -> UNumberFormat* {
    *status = U_MISSING_RESOURCE_ERROR;
    return nullptr;
  };
  calls.udat_open = [](UDateFormatStyle, UDateFormatStyle, const char*, const UChar*, int32_t, const UChar*,
                       int32_t, UErrorCode* status) -> UDateFormat* {
    *status = U_MISSING_RESOURCE_ERROR;
    return nullptr;
  };
  // One lambda serves both directions because u_strToUpper and u_strToLower share a signature.
  // MapOneChar sees the failure status and leaves the byte as it is.
  const auto noCaseMap = [](UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode* status) -> int32_t {
    *status = U_MISSING_RESOURCE_ERROR;
    return 0;
  };
  calls.u_strToUpper = noCaseMap;
  calls.u_strToLower = noCaseMap;
  return calls;
}

// Resolves the whole call table or none of it: a single missing symbol gives the failing table, so
// callers never meet a table in which opening works but a later call is null.
TIcuCalls LoadIcu() {
  // When this hook is set it is called and the library is not loaded at all; everything then
  // behaves as if ICU were missing.
  if (IcuUnreachable != nullptr) {
    IcuUnreachable();
    return FailingIcuCalls();
  }
  // The i18n library brings the common one it depends on; both stay loaded.
  void* library = plat::LoadSharedLibrary("libicui18n.so." LDB_ICU_TEXT(U_ICU_VERSION_MAJOR_NUM));
  if (library == nullptr) return FailingIcuCalls();
  TIcuCalls c;
  const bool found =
      FindIcuCall(library, LDB_ICU_TEXT(ucnv_open), c.ucnv_open) &&
      FindIcuCall(library, LDB_ICU_TEXT(ucnv_close), c.ucnv_close) &&
      FindIcuCall(library, LDB_ICU_TEXT(ucnv_reset), c.ucnv_reset) &&
      FindIcuCall(library, LDB_ICU_TEXT(ucnv_toUChars), c.ucnv_toUChars) &&
      FindIcuCall(library, LDB_ICU_TEXT(ucol_open), c.ucol_open) &&
      FindIcuCall(library, LDB_ICU_TEXT(ucol_close), c.ucol_close) &&
      FindIcuCall(library, LDB_ICU_TEXT(ucol_setStrength), c.ucol_setStrength) &&
      FindIcuCall(library, LDB_ICU_TEXT(ucol_setAttribute), c.ucol_setAttribute) &&
      FindIcuCall(library, LDB_ICU_TEXT(ucol_strcoll), c.ucol_strcoll) &&
      FindIcuCall(library, LDB_ICU_TEXT(unum_open), c.unum_open) &&
      FindIcuCall(library, LDB_ICU_TEXT(unum_close), c.unum_close) &&
      FindIcuCall(library, LDB_ICU_TEXT(unum_getSymbol), c.unum_getSymbol) &&
      FindIcuCall(library, LDB_ICU_TEXT(unum_toPattern), c.unum_toPattern) &&
      FindIcuCall(library, LDB_ICU_TEXT(unum_getAttribute), c.unum_getAttribute) &&
      FindIcuCall(library, LDB_ICU_TEXT(udat_open), c.udat_open) &&
      FindIcuCall(library, LDB_ICU_TEXT(udat_close), c.udat_close) &&
      FindIcuCall(library, LDB_ICU_TEXT(udat_toPattern), c.udat_toPattern) &&
      FindIcuCall(library, LDB_ICU_TEXT(udat_getSymbols), c.udat_getSymbols) &&
      FindIcuCall(library, LDB_ICU_TEXT(u_strToUpper), c.u_strToUpper) &&
      FindIcuCall(library, LDB_ICU_TEXT(u_strToLower), c.u_strToLower);
  return found ? c : FailingIcuCalls();
}

const TIcuCalls& Icu() {
  // Initialised once, by the first caller, with other threads waiting for it. A failed load is
  // kept too, so ICU is not tried again in this process.
  static const TIcuCalls calls = LoadIcu();
  return calls;
}


// ---- The language list -----------------------------------------------------

// The names are held in the entries, not pointed to: the table then needs no
// relocation when a program starts and stays in pages it never touches.
struct LanguageEntry {
  // Holds at most 31 characters and the terminator; a longer literal in the table does not
  // compile.
  char name[32];
  // The language is in the low ten bits and the country variant above them, as MakeLangId composes
  // it: German (Austrian) is 3 * 1024 + 7 = 3079.
  uint16_t id;
  char icuLocale[32];  // empty for language 0
  // MakeCodePageTable appends this number to "windows-" to get the ICU converter name, so it must
  // be a page ICU knows under that name.
  uint16_t codePage;   // Windows ANSI code page of the language
};

// Positions matter: the German phone-book order is offered for 48 to 52.
constexpr LanguageEntry kLanguages[] = {
    {"ANSI Standard", 0, "", 1252},
    {"Afrikaans", 1078, "af_ZA", 1252},
    {"Albanian", 1052, "sq_AL", 1250},
    {"Arabic (Saudi Arabia)", 1025, "ar_SA", 1256},
    {"Arabic (Iraq)", 2049, "ar_IQ", 1256},
    {"Arabic (Egypt)", 3073, "ar_EG", 1256},
    {"Arabic (Libya)", 4097, "ar_LY", 1256},
    {"Arabic (Algeria)", 5121, "ar_DZ", 1256},
    {"Arabic (Morocco)", 6145, "ar_MA", 1256},
    {"Arabic (Tunisia)", 7169, "ar_TN", 1256},
    {"Arabic (Oman)", 8193, "ar_OM", 1256},
    {"Arabic (Yemen)", 9217, "ar_YE", 1256},
    {"Arabic (Syria)", 10241, "ar_SY", 1256},
    {"Arabic (Jordan)", 11265, "ar_JO", 1256},
    {"Arabic (Lebanon)", 12289, "ar_LB", 1256},
    {"Arabic (Kuwait)", 13313, "ar_KW", 1256},
    {"Arabic (U.A.E)", 14337, "ar_AE", 1256},
    {"Arabic (Bahrain)", 15361, "ar_BH", 1256},
    {"Arabic (Qatar)", 16385, "ar_QA", 1256},
    {"Basque", 1069, "eu_ES", 1252},
    {"Belarusian", 1059, "be_BY", 1251},
    {"Bulgarian", 1026, "bg_BG", 1251},
    {"Catalan", 1027, "ca_ES", 1252},
    {"Croatian", 1050, "hr_HR", 1250},
    {"Czech", 1029, "cs_CZ", 1250},
    {"Danish", 1030, "da_DK", 1252},
    {"Dutch (Standard)", 1043, "nl_NL", 1252},
    {"Dutch (Belgian)", 2067, "nl_BE", 1252},
    {"English (USA)", 1033, "en_US", 1252},
    {"English (UK)", 2057, "en_GB", 1252},
    {"English (Australian)", 3081, "en_AU", 1252},
    {"English (Canadian)", 4105, "en_CA", 1252},
    {"English (New Zealand)", 5129, "en_NZ", 1252},
    {"English (Irish)", 6153, "en_IE", 1252},
    {"English (South Africa)", 7177, "en_ZA", 1252},
    {"English (Jamaica)", 8201, "en_JM", 1252},
    {"English (Caribbean)", 9225, "en_AG", 1252},
    {"English (Belize)", 10249, "en_BZ", 1252},
    {"English (Trinidad)", 11273, "en_TT", 1252},
    {"Estonian", 1061, "et_EE", 1257},
    {"Faeroese", 1080, "fo_FO", 1252},
    {"Farsi", 1065, "fa_IR", 1256},
    {"Finnish", 1035, "fi_FI", 1252},
    {"French (Standard)", 1036, "fr_FR", 1252},
    {"French (Belgian)", 2060, "fr_BE", 1252},
    {"French (Canadian)", 3084, "fr_CA", 1252},
    {"French (Swiss)", 4108, "fr_CH", 1252},
    {"French (Luxembourg)", 5132, "fr_LU", 1252},
    {"German (Standard)", 1031, "de_DE", 1252},
    {"German (Swiss)", 2055, "de_CH", 1252},
    {"German (Austrian)", 3079, "de_AT", 1252},
    {"German (Luxembourg)", 4103, "de_LU", 1252},
    {"German (Liechtenstein)", 5127, "de_LI", 1252},
    {"Greek", 1032, "el_GR", 1253},
    {"Hebrew", 1037, "he_IL", 1255},
    {"Hungarian", 1038, "hu_HU", 1250},
    {"Icelandic", 1039, "is_IS", 1252},
    {"Indonesian", 1057, "id_ID", 1252},
    {"Italian (Standard)", 1040, "it_IT", 1252},
    {"Italian (Swiss)", 2064, "it_CH", 1252},
    {"Latvian", 1062, "lv_LV", 1257},
    {"Lithuanian", 1063, "lt_LT", 1257},
    {"Norwegian (Bokmal)", 1044, "nb_NO", 1252},
    {"Norwegian (Nynorsk)", 2068, "nn_NO", 1252},
    {"Polish", 1045, "pl_PL", 1250},
    {"Portuguese (Standard)", 2070, "pt_PT", 1252},
    {"Portuguese (Brazilian)", 1046, "pt_BR", 1252},
    {"Romanian", 1048, "ro_RO", 1250},
    {"Russian", 1049, "ru_RU", 1251},
    {"Serbian (Latin)", 2074, "sr_Latn_RS", 1250},
    {"Serbian (Cyrillic)", 3098, "sr_Cyrl_RS", 1251},
    {"Slovak", 1051, "sk_SK", 1250},
    {"Slovenian", 1060, "sl_SI", 1250},
    // The Castilian id is the traditional sort (ch and ll as letters).
    {"Spanish (Castilian)", 1034, "es_ES@collation=traditional", 1252},
    {"Spanish (Mexican)", 2058, "es_MX", 1252},
    {"Spanish (Modern)", 3082, "es_ES", 1252},
    {"Spanish (Guatemala)", 4106, "es_GT", 1252},
    {"Spanish (Costa Rica)", 5130, "es_CR", 1252},
    {"Spanish (Panama)", 6154, "es_PA", 1252},
    {"Spanish (Dominican Republic)", 7178, "es_DO", 1252},
    {"Spanish (Venezuela)", 8202, "es_VE", 1252},
    {"Spanish (Colombia)", 9226, "es_CO", 1252},
    {"Spanish (Peru)", 10250, "es_PE", 1252},
    {"Spanish (Argentina)", 11274, "es_AR", 1252},
    {"Spanish (Ecuador)", 12298, "es_EC", 1252},
    {"Spanish (Chile)", 13322, "es_CL", 1252},
    {"Spanish (Uruguay)", 14346, "es_UY", 1252},
    {"Spanish (Paraguay)", 15370, "es_PY", 1252},
    {"Spanish (Bolivia)", 16394, "es_BO", 1252},
    {"Spanish (El Salvador)", 17418, "es_SV", 1252},
    {"Spanish (Honduras)", 18442, "es_HN", 1252},
    {"Spanish (Nicaragua)", 19466, "es_NI", 1252},
    {"Spanish (Puerto Rico)", 20490, "es_PR", 1252},
    {"Swedish (Standard)", 1053, "sv_SE", 1252},
    {"Swedish (Finland)", 2077, "sv_FI", 1252},
    {"Thai", 1054, "th_TH", 874},
    {"Turkish", 1055, "tr_TR", 1254},
    {"Ukranian", 1058, "uk_UA", 1251},
    {"Vietnamese", 1066, "vi_VN", 1258},
};
constexpr int kLanguageCount = static_cast<int>(std::size(kLanguages));
// These are row numbers of kLanguages, counted from 0 for ANSI Standard. A row inserted or removed
// before the German ones moves them, and both constants must then move along; the compiler will
// not notice.
constexpr int kFirstGermanPosition = 48;
constexpr int kLastGermanPosition = 52;

const char* const kDefaultOrderName = "Default Order";
const char* const kGermanPhoneBookName = "German Phone Book Order";

// Returns a pointer into the constant table, valid for the whole run, or nullptr for an unknown
// id. Id 0 is found like the others, so callers that need an ICU locale must also test icuLocale
// for empty.
const LanguageEntry* FindLanguage(uint16_t languageId) {
  for (const auto& entry : kLanguages) {
    if (entry.id == languageId) return &entry;
  }
  return nullptr;
}

// The -1 that LanguageIdToIndex gives for an unknown language lies outside the range, so callers
// can pass its result on untested.
bool IsGermanPosition(int position) {
  return position >= kFirstGermanPosition && position <= kLastGermanPosition;
}

// ICU locale name for a language and sort; empty when we do not know it.
std::string IcuLocaleName(uint16_t languageId, uint16_t sortId) {
  const LanguageEntry* entry = FindLanguage(languageId);
  // Language 0 and unknown ids both give an empty name; CollatorFor then falls back to ICU's root
  // locale.
  if (entry == nullptr || entry->icuLocale[0] == 0) return {};
  std::string name = entry->icuLocale;
  // The sort id changes the name only for the German rows, for example to
  // de_DE@collation=phonebook. None of those rows has a keyword part of its own, so there is just
  // one '@' in the result. For other languages the sort id has no effect here.
  if (sortId == kGermanPhoneBookSortId && IsGermanPosition(LanguageIdToIndex(languageId))) {
    name += "@collation=phonebook";
  }
  return name;
}

// Locale name without collation keywords, for case mapping and formats.
std::string IcuBaseLocaleName(uint16_t languageId) {
  const LanguageEntry* entry = FindLanguage(languageId);
  // Case mapping and formats need some locale, so ids without one use en_US.
  if (entry == nullptr || entry->icuLocale[0] == 0) return "en_US";
  std::string name = entry->icuLocale;
  // es_ES@collation=traditional becomes es_ES. Without an '@', find gives npos and substr keeps
  // the whole name.
  return name.substr(0, name.find('@'));
}

}  // namespace

namespace {

// ---- Code pages of the other languages --------------------------------------------

struct CodePageTable {
  // Has a value for all 256 bytes, so a conversion to Unicode cannot fail. The way back can:
  // fromUnicode holds just the characters of this code page, and a look-up must allow for a miss.
  std::array<char16_t, 256> toUnicode{};
  std::unordered_map<char16_t, uint8_t> fromUnicode;
};

CodePageTable MakeCodePageTable(uint16_t codePage) {
  CodePageTable table;
  // Starts from Windows-1252 in full. Page 1252 is then finished without ICU, and a page whose
  // converter does not open keeps these values.
  for (int b = 0; b < 256; ++b) table.toUnicode[b] = Windows1252ToUnicode(static_cast<uint8_t>(b));
  if (codePage != 1252) {
    UErrorCode status = U_ZERO_ERROR;
    std::string name = "windows-" + std::to_string(codePage);
    UConverter* converter = Icu().ucnv_open(name.c_str(), &status);
    if (U_SUCCESS(status) && converter != nullptr) {
      // Decodes each byte on its own. Byte 0 is left out and keeps the value from the first loop.
      for (int b = 1; b < 256; ++b) {
        char in = static_cast<char>(b);
        UChar out[4];
        status = U_ZERO_ERROR;
        // Drops what the converter may still remember of the previous byte, so that each byte is
        // decoded independently of the order of the loop.
        Icu().ucnv_reset(converter);
        // The result must be exactly one unit, as the table has one slot per byte. U+FFFD and 0x1A
        // are the substitutes a converter gives for bytes it cannot map; if byte 0x1A itself
        // decodes to 0x1A, the else branch stores the same value.
        int32_t length = Icu().ucnv_toUChars(converter, out, 4, &in, 1, &status);
        // Bytes the code page leaves undefined keep their own value.
        if (U_SUCCESS(status) && length == 1 && out[0] != 0xFFFD && out[0] != 0x1A) {
          table.toUnicode[b] = out[0];
        } else {
          table.toUnicode[b] = static_cast<char16_t>(b);
        }
      }
    }
    // The test is needed because the close slot is null when ICU is missing; then no converter was
    // opened either.
    if (converter != nullptr) Icu().ucnv_close(converter);
  }
  // Runs downwards so that the lowest byte is written last and wins where several bytes stand for
  // the same character. Converting back is thereby deterministic.
  for (int b = 255; b >= 0; --b) table.fromUnicode[table.toUnicode[b]] = static_cast<uint8_t>(b);
  return table;
}

// Tables are kept by code page, not by language, so Russian and Ukranian share the one for 1251.
// Unknown languages get 1252. Building happens under the lock, which means a page is built once
// even if several threads ask together.
const CodePageTable& CodePageFor(uint16_t languageId) {
  static std::mutex lock;
  static std::map<uint16_t, std::unique_ptr<CodePageTable>> tables;
  const LanguageEntry* entry = FindLanguage(languageId);
  uint16_t codePage = entry != nullptr ? entry->codePage : 1252;
  std::lock_guard<std::mutex> guard(lock);
  auto& slot = tables[codePage];
  if (!slot) slot = std::make_unique<CodePageTable>(MakeCodePageTable(codePage));
  // The reference stays good after the lock is released: the map owns the table through a pointer,
  // entries are not erased, and a finished table is not changed.
  return *slot;
}

// Gives exactly one unit per byte. The cast to uint8_t matters where char is signed, since bytes
// from 0x80 up would otherwise index before the table.
std::u16string ToUnicode(const CodePageTable& table, const char* text, size_t length) {
  std::u16string result;
  result.reserve(length);
  for (size_t i = 0; i < length; ++i) result.push_back(table.toUnicode[static_cast<uint8_t>(text[i])]);
  return result;
}

// Gives exactly one byte per UTF-16 unit, the fallback included, so the result has `length` bytes;
// ConvertChar relies on that.
std::string FromUnicode(const CodePageTable& table, const UChar* text, int32_t length, char fallback) {
  std::string result;
  for (int32_t i = 0; i < length; ++i) {
    // The code page's own characters come first, so a page that has a no-break space keeps it. The
    // plain space below is used only when the look-up misses.
    auto found = table.fromUnicode.find(static_cast<char16_t>(text[i]));
    if (found != table.fromUnicode.end()) {
      result.push_back(static_cast<char>(found->second));
    } else if (text[i] == 0x202F || text[i] == 0x00A0 || text[i] == 0x2009) {
      result.push_back(' ');  // narrow and no-break spaces the code page lacks
    } else {
      result.push_back(fallback);
    }
  }
  return result;
}

// ---- Collators -------------------------------------------------------------------

struct CollatorCloser {
  // unique_ptr does not call this for a null pointer, which keeps the null ucol_close slot from
  // being called when ICU is missing.
  void operator()(UCollator* collator) const { Icu().ucol_close(collator); }
};
using CollatorPtr = std::unique_ptr<UCollator, CollatorCloser>;

// Accents are ignored (primary strength); case is a level of its own unless
// the compare ignores it; punctuation always counts.
CollatorPtr OpenCollator(const std::string& locale, bool caseInsensitive) {
  UErrorCode status = U_ZERO_ERROR;
  // Owned from the start, so each early return below also closes the collator.
  CollatorPtr collator(Icu().ucol_open(locale.c_str(), &status));
  if (U_FAILURE(status) || !collator) return nullptr;
  // Primary strength makes "resume" and "résumé" equal in a locale that treats é as a variant of
  // e. The case level then decides between "Resume" and "resume" unless case is to be ignored.
  Icu().ucol_setStrength(collator.get(), UCOL_PRIMARY);
  Icu().ucol_setAttribute(collator.get(), UCOL_CASE_LEVEL, caseInsensitive ? UCOL_OFF : UCOL_ON, &status);
  Icu().ucol_setAttribute(collator.get(), UCOL_ALTERNATE_HANDLING, UCOL_NON_IGNORABLE, &status);
  // Compares a letter followed by a combining mark like the single accented letter, which matters
  // for code pages that contain combining marks.
  Icu().ucol_setAttribute(collator.get(), UCOL_NORMALIZATION_MODE, UCOL_ON, &status);
  // One test covers the three calls above, because an ICU function does nothing when it is handed
  // a status that already holds an error.
  if (U_FAILURE(status)) return nullptr;
  return collator;
}

// Collators are kept per thread: ICU collators are not meant to be shared
// between threads without cloning.
UCollator* CollatorFor(uint16_t languageId, uint16_t sortId, bool caseInsensitive) {
  thread_local std::map<uint64_t, CollatorPtr> collators;
  // Packs the three inputs into separate bits: language from bit 32, sort id from bit 1, the case
  // flag in bit 0. Language 1031 with sort 1, ignoring case, gives (1031 << 32) | 3.
  uint64_t key = (static_cast<uint64_t>(languageId) << 32) | (static_cast<uint64_t>(sortId) << 1) |
                 (caseInsensitive ? 1u : 0u);
  auto found = collators.find(key);
  if (found != collators.end()) return found->second.get();
  std::string locale = IcuLocaleName(languageId, sortId);
  CollatorPtr collator = OpenCollator(locale.empty() ? std::string("root") : locale, caseInsensitive);
  // Taken before the move, after which `collator` is empty. The map stays the owner, so callers
  // must not close the pointer, hand it to another thread or keep it beyond the end of this one.
  UCollator* result = collator.get();
  // A failed open is stored as null as well; later calls on this thread return null at once
  // instead of trying again.
  collators.emplace(key, std::move(collator));
  return result;
}

// Converts both texts through the language's code page and compares them with this thread's
// collator. Gives -1, 0 or 1, and -2 if no collator could be opened.
int CompareWithCollator(uint16_t languageId, uint16_t sortId, bool caseInsensitive, const char* a,
                        size_t lengthA, const char* b, size_t lengthB) {
  UCollator* collator = CollatorFor(languageId, sortId, caseInsensitive);
  if (collator == nullptr) return -2;
  const CodePageTable& table = CodePageFor(languageId);
  std::u16string ua = ToUnicode(table, a, lengthA);
  std::u16string ub = ToUnicode(table, b, lengthB);
  // Lengths are passed explicitly, so the converted texts need no terminator and may be empty.
  UCollationResult result = Icu().ucol_strcoll(collator, reinterpret_cast<const UChar*>(ua.data()),
                                         static_cast<int32_t>(ua.size()),
                                         reinterpret_cast<const UChar*>(ub.data()),
                                         static_cast<int32_t>(ub.size()));
  return result == UCOL_LESS ? -1 : (result == UCOL_GREATER ? 1 : 0);
}

// n = 0 means no limit, otherwise n is a cap and an earlier terminator still ends the text. A null
// pointer counts as length 0.
size_t BoundedLength(const char* text, uint16_t n) {
  if (text == nullptr) return 0;
  return n == 0 ? std::strlen(text) : strnlen(text, n);
}

// ---- Case tables of the other languages ----------------------------------------------

struct CaseTables {
  // Both arrays are indexed by the unsigned byte and give a byte in the same code page, so casing
  // never changes the length of a text.
  std::array<uint8_t, 256> upper{};
  std::array<uint8_t, 256> lower{};
};

using CaseMapFunction = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

// Goes from byte to Unicode, through ICU's case mapping and back to a byte. The locale matters:
// under tr_TR, 'i' becomes U+0130, which is byte 0xDD in code page 1254.
uint8_t MapOneChar(const CodePageTable& table, uint8_t byte, const std::string& locale, CaseMapFunction map) {
  UChar source = table.toUnicode[byte];
  UChar target[4];
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = map(target, 4, &source, 1, locale.c_str(), &status);
  // Results longer than one unit do not fit in a byte table: ß maps to "SS", so its byte stays as
  // it is.
  if (U_FAILURE(status) || length != 1) return byte;
  auto found = table.fromUnicode.find(static_cast<char16_t>(target[0]));
  // A mapped character that the code page lacks also leaves the byte alone. In 1252, µ has the
  // upper-case form U+039C, which is not in that page.
  return found == table.fromUnicode.end() ? byte : found->second;
}

CaseTables MakeCaseTables(uint16_t languageId) {
  CaseTables tables;
  // Language 0 takes its own case routines and returns before anything that could open ICU.
  if (languageId == kAnsiStandardLanguage) {
    for (int b = 0; b < 256; ++b) {
      tables.upper[b] = AnsiUpperChar(static_cast<uint8_t>(b));
      tables.lower[b] = AnsiLowerChar(static_cast<uint8_t>(b));
    }
    return tables;
  }
  const CodePageTable& table = CodePageFor(languageId);
  std::string locale = IcuBaseLocaleName(languageId);
  for (int b = 0; b < 256; ++b) {
    tables.upper[b] = MapOneChar(table, static_cast<uint8_t>(b), locale, Icu().u_strToUpper);
    tables.lower[b] = MapOneChar(table, static_cast<uint8_t>(b), locale, Icu().u_strToLower);
  }
  return tables;
}

const CaseTables& CaseTablesFor(uint16_t languageId) {
  // Text is cased word by word in one language: each thread keeps its last
  // answer (tables are never freed) and skips the lock and the look-ups.
  thread_local uint16_t lastLanguage = 0;
  thread_local const CaseTables* lastTables = nullptr;
  // The null test is what makes the first call miss: lastLanguage starts at 0, which is a valid
  // language, so comparing ids alone would return a null table.
  if (lastTables && lastLanguage == languageId) return *lastTables;
  static std::mutex lock;
  static std::map<uint16_t, std::unique_ptr<CaseTables>> cache;
  // Unknown languages map as language 0 does.
  const uint16_t asked = languageId;
  // All unknown ids share the entry of language 0 and do not each fill a slot of the cache.
  if (FindLanguage(languageId) == nullptr) languageId = kAnsiStandardLanguage;
  std::lock_guard<std::mutex> guard(lock);
  auto& slot = cache[languageId];
  // Runs under the lock, and MakeCaseTables may take the lock of CodePageFor inside it. Code run
  // under that second lock must not call back here, or two threads could block each other.
  if (!slot) slot = std::make_unique<CaseTables>(MakeCaseTables(languageId));
  // Remembers the id as it was asked for, not the one it was replaced by, so that repeated calls
  // with an unknown id also take the short way above.
  lastLanguage = asked;
  lastTables = slot.get();
  return *slot;
}

// ---- Collation-map cache ----------------------------------------------------------------

// The process-wide cache of collation maps; entries are never evicted.
class TLanguageCharMapsList {
 public:
  // Room for 256 maps without moving them; a starting size, not a limit.
  TLanguageCharMapsList() { Maps.reserve(256); }

  // Looks for the pair from the front and builds its map on a miss. The caller gets a copy,
  // because a later push_back may move the entries.
  void Get(uint16_t languageId, uint16_t sortId, uint8_t destination[256]) {
    std::lock_guard<std::recursive_mutex> guard(Lock);
    for (const auto& entry : Maps) {
      if (entry.languageId == languageId && entry.sortId == sortId) {
        std::memcpy(destination, entry.map.data(), 256);
        return;
      }
    }
    // Built while the lock is held, so two threads asking for the same pair do not build it twice.
    Entry entry{languageId, sortId, BuildMap(languageId, sortId)};
    Maps.push_back(entry);
    // Counts misses only; answers from the cache leave it unchanged.
    ++builds;
    std::memcpy(destination, entry.map.data(), 256);
  }

  size_t BuildCount() {
    std::lock_guard<std::recursive_mutex> guard(Lock);
    return builds;
  }

 private:
  struct Entry {
    uint16_t languageId;
    uint16_t sortId;
    std::array<uint8_t, 256> map;
  };

  // The result lists the bytes in collating order: map[i] is the byte that sorts at position i,
  // not the weight of byte i. For language 0 it is the identity.
  static std::array<uint8_t, 256> BuildMap(uint16_t languageId, uint16_t sortId) {
    std::array<uint8_t, 256> map;
    for (int b = 0; b < 256; ++b) map[b] = static_cast<uint8_t>(b);
    if (languageId != kAnsiStandardLanguage) {
      // A stable sort leaves bytes that compare equal, such as accented forms of one letter under
      // primary strength, in ascending byte order, which makes the map repeatable.
      std::stable_sort(map.begin(), map.end(), [&](uint8_t x, uint8_t y) {
        return CompareLocaleChars(languageId, sortId, static_cast<char>(x), static_cast<char>(y)) < 0;
      });
    }
    return map;
  }

  std::vector<Entry> Maps;
  std::recursive_mutex Lock;
  size_t builds = 0;
};

TLanguageCharMapsList& CharMaps() {
  static TLanguageCharMapsList maps;
  return maps;
}

// Compares under language 0, so looking up language and sort names does not need ICU. Like that
// compare, it stops at the first zero byte.
bool EqualsIgnoringAsciiCase(const std::string& a, const std::string& b) {
  return CompareLocaleStrings(kAnsiStandardLanguage, kDefaultSortId, a, true, b) == 0;
}

}  // namespace

// ---- Public routines ---------------------------------------------------------------------

uint32_t MakeLocaleId(uint16_t languageId, uint16_t sortId) {
  // The sort id fills the high 16 bits and the language the low 16: language 1031 with sort 1
  // gives 0x00010407. IsLocaleInstalled takes it apart in the same way.
  return (static_cast<uint32_t>(sortId) << 16) | languageId;
}

uint16_t MakeLangId(uint16_t primaryLanguage, uint16_t subLanguage) {
  // Primary 7 with sublanguage 2 gives 2048 + 7 = 2055, German (Swiss). The primary language is
  // cut to 8 bits, and the cast to 16 bits leaves room for the low 6 bits of the sublanguage.
  uint32_t id = ((static_cast<uint32_t>(subLanguage) << 10) & 0x3FFFFu) | (primaryLanguage & 0xFFu);
  return static_cast<uint16_t>(id);
}

bool IsLocaleInstalled(uint32_t localeId) {
  uint16_t languageId = static_cast<uint16_t>(localeId & 0xFFFFu);
  uint16_t sortId = static_cast<uint16_t>(localeId >> 16);
  // Answered without ICU: language 0 has no sort order but the default one.
  if (languageId == kAnsiStandardLanguage) return sortId == kDefaultSortId;
  int position = LanguageIdToIndex(languageId);
  if (position < 0) return false;
  // Sort ids other than the default are accepted for the German rows alone, and there only the
  // phone-book order.
  if (sortId != kDefaultSortId && !(sortId == kGermanPhoneBookSortId && IsGermanPosition(position))) {
    return false;
  }
  // The real test is whether a collator opens. It stays in this thread's cache, so a
  // case-sensitive compare that follows finds it ready. ICU reports a fall-back to a more general
  // locale as a warning, which does not count as a failure here.
  return CollatorFor(languageId, sortId, false) != nullptr;
}

// Null texts count as empty, and n = 0 compares up to the terminators. Other languages can also
// return -2, when no collator is available.
int CompareLocaleStrings(uint16_t languageId, uint16_t sortId, const char* a, bool caseInsensitive,
                         uint16_t n, const char* b) {
  if (a == nullptr) a = "";
  if (b == nullptr) b = "";
  size_t lengthA = BoundedLength(a, n);
  size_t lengthB = BoundedLength(b, n);
  if (languageId != kAnsiStandardLanguage) {
    return CompareWithCollator(languageId, sortId, caseInsensitive, a, lengthA, b, lengthB);
  }
  // Language 0: unsigned bytes, the terminator taking part ('AB' < 'ABC');
  // case-insensitive compares go through the upper-case table.
  const auto& upper = CaseTablesFor(kAnsiStandardLanguage).upper;
  // One step beyond the longer text lets the terminator take part. For "AB" and "ABC" the third
  // step compares 0 with 'C' and gives -1; with n = 2 both lengths are 2 and the result is 0.
  size_t limit = std::max(lengthA, lengthB) + 1;
  for (size_t i = 0; i < limit; ++i) {
    uint8_t x = i < lengthA ? static_cast<uint8_t>(a[i]) : 0;
    uint8_t y = i < lengthB ? static_cast<uint8_t>(b[i]) : 0;
    if (caseInsensitive) {
      x = upper[x];
      y = upper[y];
    }
    if (x != y) return x < y ? -1 : 1;
    // Equal and zero means that both texts have ended.
    if (x == 0) return 0;
  }
  return 0;
}

int CompareLocaleStrings(uint16_t languageId, uint16_t sortId, const std::string& a, bool caseInsensitive,
                         const std::string& b) {
  // Length is taken up to the first zero byte, not from size(), so both branches treat a string
  // with an embedded zero alike.
  if (languageId != kAnsiStandardLanguage) {
    return CompareWithCollator(languageId, sortId, caseInsensitive, a.data(), std::strlen(a.c_str()),
                               b.data(), std::strlen(b.c_str()));
  }
  return CompareLocaleStrings(languageId, sortId, a.c_str(), caseInsensitive, 0, b.c_str());
}

int CompareLocaleChars(uint16_t languageId, uint16_t sortId, char a, char b) {
  if (languageId == kAnsiStandardLanguage) {
    // Unsigned, so that bytes from 0x80 up sort after the ASCII range also where char is signed.
    uint8_t x = static_cast<uint8_t>(a), y = static_cast<uint8_t>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  // Case counts here. Character 0 is passed as an empty text, in keeping with its role as
  // terminator.
  return CompareWithCollator(languageId, sortId, false, &a, a == 0 ? 0 : 1, &b, b == 0 ? 0 : 1);
}

// The sort id plays no part in casing; the parameter is ignored in all the case routines below as
// well.
char UpperCaseLocaleChar(uint16_t languageId, uint16_t /*sortId*/, char c) {
  return static_cast<char>(CaseTablesFor(languageId).upper[static_cast<uint8_t>(c)]);
}

char LowerCaseLocaleChar(uint16_t languageId, uint16_t /*sortId*/, char c) {
  return static_cast<char>(CaseTablesFor(languageId).lower[static_cast<uint8_t>(c)]);
}

// Changes the text in place up to its terminator. Each byte is replaced by one byte, so the buffer
// needs no spare room.
void UpperCaseLocale(uint16_t languageId, uint16_t /*sortId*/, char* text) {
  if (text == nullptr) return;
  const auto& table = CaseTablesFor(languageId).upper;
  for (; *text != 0; ++text) *text = static_cast<char>(table[static_cast<uint8_t>(*text)]);
}

void LowerCaseLocale(uint16_t languageId, uint16_t /*sortId*/, char* text) {
  if (text == nullptr) return;
  const auto& table = CaseTablesFor(languageId).lower;
  for (; *text != 0; ++text) *text = static_cast<char>(table[static_cast<uint8_t>(*text)]);
}

// Covers all size() bytes, zero bytes in the middle included, whereas the char* form stops at the
// first one.
void UpperCaseLocale(uint16_t languageId, uint16_t /*sortId*/, std::string& text) {
  const auto& table = CaseTablesFor(languageId).upper;
  for (char& c : text) c = static_cast<char>(table[static_cast<uint8_t>(c)]);
}

void LowerCaseLocale(uint16_t languageId, uint16_t /*sortId*/, std::string& text) {
  const auto& table = CaseTablesFor(languageId).lower;
  for (char& c : text) c = static_cast<char>(table[static_cast<uint8_t>(c)]);
}

int LanguageCount() { return kLanguageCount; }

const std::string& LanguageNameAt(int position) {
  // Built on the first call, since the table holds plain character arrays and callers get a
  // reference to a std::string that stays valid.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all;
    for (const auto& entry : kLanguages) all.emplace_back(entry.name);
    return all;
  }();
  // A position out of range throws std::out_of_range; a negative one turns into a huge index and
  // throws as well.
  return names.at(static_cast<size_t>(position));
}

uint16_t LanguageIdAt(int position) {
  // Out of range gives 0, which is also the id of ANSI Standard, so callers that must tell the two
  // apart have to check the position themselves.
  if (position < 0 || position >= kLanguageCount) return 0;
  return kLanguages[position].id;
}

bool IsValidLanguageName(const std::string& name) {
  for (int i = 0; i < kLanguageCount; ++i) {
    if (EqualsIgnoringAsciiCase(LanguageNameAt(i), name)) return true;
  }
  return false;
}

// Ignores case. The result 0 means either ANSI Standard or an unknown name; IsValidLanguageName
// tells which.
uint16_t LanguageNameToId(const std::string& name) {
  for (int i = 0; i < kLanguageCount; ++i) {
    if (EqualsIgnoringAsciiCase(LanguageNameAt(i), name)) return kLanguages[i].id;
  }
  return 0;
}

// The position in kLanguages, on which IsGermanPosition depends, or -1 for an unknown id.
int LanguageIdToIndex(uint16_t languageId) {
  for (int i = 0; i < kLanguageCount; ++i) {
    if (kLanguages[i].id == languageId) return i;
  }
  return -1;
}

// Replaces what the target held. The default order comes first for every position, even one out of
// range.
void GetSortOrderNames(int position, std::vector<std::string>& target) {
  target.clear();
  target.emplace_back(kDefaultOrderName);
  if (IsGermanPosition(position)) target.emplace_back(kGermanPhoneBookName);
}

bool IsValidSortName(uint16_t languageId, const std::string& sortName) {
  std::vector<std::string> names;
  // An unknown language gives position -1 and so still accepts the default order's name.
  GetSortOrderNames(LanguageIdToIndex(languageId), names);
  for (const auto& name : names) {
    if (EqualsIgnoringAsciiCase(name, sortName)) return true;
  }
  return false;
}

// A name that does not fit the language gives the default order without an error; IsValidSortName
// is the way to reject it.
uint16_t SortNameToId(uint16_t languageId, const std::string& sortName) {
  if (IsGermanPosition(LanguageIdToIndex(languageId)) && EqualsIgnoringAsciiCase(kGermanPhoneBookName, sortName)) {
    return kGermanPhoneBookSortId;
  }
  return kDefaultSortId;
}

// The destination must have room for 256 bytes: the size in the parameter is not checked, as an
// array parameter is just a pointer.
void GetLanguageCharMap(uint16_t languageId, uint16_t sortId, uint8_t destination[256]) {
  CharMaps().Get(languageId, sortId, destination);
}

size_t LanguageCharMapBuildCount() { return CharMaps().BuildCount(); }

// ---- TLanguageStringList ---------------------------------------------------------------------

TLanguageStringList::TLanguageStringList(uint16_t languageId, uint16_t sortId)
    : LanguageId(static_cast<int16_t>(languageId)), SortId(static_cast<int16_t>(sortId)) {}

// The casts undo the signed storage of the two ids, so values above 32767 come back unchanged.
// Case is ignored in all compares of the list, including those of Sort.
int TLanguageStringList::CompareTexts(const std::string& a, const std::string& b, uint16_t n) const {
  return CompareLocaleStrings(static_cast<uint16_t>(LanguageId), static_cast<uint16_t>(SortId), a.c_str(),
                              true, n, b.c_str());
}

// Binary search from `low` to the end, comparing at most n characters, or whole texts for n = 0.
// The items must be in the order CompareTexts gives. `index` receives a match, or else the place
// to insert: with A, C, E a search for D first sees C, then E, and ends at 2.
bool TLanguageStringList::Search(const std::string& text, int& index, int low, uint16_t n) const {
  bool found = false;
  int high = Count() - 1;
  if (low < 0) low = 0;
  while (low <= high) {
    int mid = low + (high - low) / 2;
    int order = CompareTexts(items_[static_cast<size_t>(mid)].text, text, n);
    if (order < 0) {
      low = mid + 1;
    } else {
      // A match also moves high down, so with duplicates allowed the search goes on to the
      // leftmost one. In A, B, B, C it meets the B at 1, then A at 0, and ends with index 1.
      high = mid - 1;
      if (order == 0) {
        found = true;
        // Without duplicates one match is enough: low passes high, which ends the loop with index
        // at the match.
        if (!AcceptDuplicates) low = mid;
      }
    }
  }
  index = low;
  return found;
}

bool TLanguageStringList::Find(const std::string& text, int& index) const { return Search(text, index, 0, 0); }

// `index` is both input and output: the search starts at the value passed in, so it must be set
// before the call. Pass 0 to search the whole list.
bool TLanguageStringList::FindPrefix(const std::string& text, int& index, uint16_t n) const {
  return Search(text, index, index, n);
}

// Has to run after Append and before the next Find, FindPrefix or Add, which rely on sorted items.
// Texts equal but for case keep their relative order.
void TLanguageStringList::Sort() {
  std::stable_sort(items_.begin(), items_.end(),
                   [this](const Item& a, const Item& b) { return CompareTexts(a.text, b.text, 0) < 0; });
}

int TLanguageStringList::Add(const std::string& text, intptr_t object) {
  int index = 0;
  // If duplicates are not accepted, an existing text wins: its index is returned and the new
  // object is not stored. Otherwise the item goes to the position found, which for a duplicate is
  // before the equal ones.
  if (Find(text, index) && !AcceptDuplicates) return index;
  items_.insert(items_.begin() + index, Item{text, object});
  return index;
}

// Adds at the end without comparing, which breaks the sorted order until Sort is called; it also
// does not check for duplicates.
void TLanguageStringList::Append(const std::string& text, intptr_t object) { items_.push_back(Item{text, object}); }

void TLanguageStringList::Delete(int index) {
  // An index out of range is ignored.
  if (index < 0 || index >= Count()) return;
  items_.erase(items_.begin() + index);
}

void TLanguageStringList::Clear() { items_.clear(); }

// ---- Format settings -----------------------------------------------------------------------

namespace {

const char* const kShortMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kLongMonths[12] = {"January", "February", "March",     "April",   "May",      "June",
                                     "July",    "August",   "September", "October", "November", "December"};
// Sunday is at index 0; FillFromIcu keeps to the same order when it replaces these names.
const char* const kShortDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDays[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

void FillEnglishNames(LocaleFormatSettings& s) {
  for (int i = 0; i < 12; ++i) {
    s.ShortMonthNames[i] = kShortMonths[i];
    s.LongMonthNames[i] = kLongMonths[i];
  }
  for (int i = 0; i < 7; ++i) {
    s.ShortDayNames[i] = kShortDays[i];
    s.LongDayNames[i] = kLongDays[i];
  }
}

// The defaults a locale falls back to item by item (those of English, USA).
void FillDefaultSettings(LocaleFormatSettings& s) {
  // Sets the base that FillFromIcu and the ANSI Standard settings then change in part, so an item
  // they leave alone still has a value.
  s.CurrencyString = "$";
  s.CurrencyFormat = 0;
  s.NegCurrFormat = 0;
  s.ThousandSeparator = ',';
  s.DecimalSeparator = '.';
  s.CurrencyDecimals = 2;
  s.DateSeparator = '/';
  s.ShortDateFormat = "M/d/yyyy";
  s.LongDateFormat = "dddd, MMMM dd, yyyy";
  s.TimeSeparator = ':';
  s.TimeAMString = "AM";
  s.TimePMString = "PM";
  s.ShortTimeFormat = "h:mm AMPM";
  s.LongTimeFormat = "h:mm:ss AMPM";
  FillEnglishNames(s);
}

void FillAnsiStandardSettings(LocaleFormatSettings& s) {
  // The defaults, but with ISO dates, two-digit hours and no currency symbol.
  FillDefaultSettings(s);
  // What follows must come after the defaults, which would otherwise overwrite it.
  s.CurrencyString.clear();
  s.DateSeparator = '-';
  s.ShortDateFormat = "yyyy-mm-dd";
  s.LongDateFormat = "dddd, mmmm dd, yyyy";
  s.ShortTimeFormat = "hh:mm AMPM";
  s.LongTimeFormat = "hh:mm:ss AMPM";
}

class IcuText {
 public:
  // Keeps a reference, so the table must outlive this object; those from CodePageFor stay for the
  // life of the process.
  explicit IcuText(const CodePageTable& table) : table_(table) {}
  // The '?' is also a signal: FillFromIcu looks for it to learn that a currency symbol does not
  // fit the code page.
  std::string Convert(const UChar* text, int32_t length) const { return FromUnicode(table_, text, length, '?'); }
  char ConvertChar(UChar c, char fallback) const {
    std::string one = FromUnicode(table_, &c, 1, fallback);
    return one.empty() ? fallback : one[0];
  }

 private:
  const CodePageTable& table_;
};

struct NumberFormatCloser {
  void operator()(UNumberFormat* f) const { Icu().unum_close(f); }
};
struct DateFormatCloser {
  void operator()(UDateFormat* f) const { Icu().udat_close(f); }
};
using NumberFormatPtr = std::unique_ptr<UNumberFormat, NumberFormatCloser>;
using DateFormatPtr = std::unique_ptr<UDateFormat, DateFormatCloser>;

std::u16string NumberSymbol(UNumberFormat* format, UNumberFormatSymbol symbol) {
  UChar buffer[64];
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = Icu().unum_getSymbol(format, symbol, buffer, 64, &status);
  // On overflow ICU returns the length it would have needed, hence the upper bound. Exactly 64
  // units fit without a terminator, which is just a warning, and the length is used rather than a
  // terminator.
  if (U_FAILURE(status) || length <= 0 || length > 64) return {};
  return std::u16string(reinterpret_cast<const char16_t*>(buffer), static_cast<size_t>(length));
}

std::u16string NumberPattern(UNumberFormat* format) {
  UChar buffer[256];
  UErrorCode status = U_ZERO_ERROR;
  // false asks for the pattern in its standard signs, not the locale's own, so that FillFromIcu
  // can search for '#', '0', ';' and the currency sign.
  int32_t length = Icu().unum_toPattern(format, false, buffer, 256, &status);
  if (U_FAILURE(status) || length <= 0 || length > 256) return {};
  return std::u16string(reinterpret_cast<const char16_t*>(buffer), static_cast<size_t>(length));
}

std::u16string DatePattern(UDateFormatStyle timeStyle, UDateFormatStyle dateStyle, const std::string& locale) {
  UErrorCode status = U_ZERO_ERROR;
  // ICU takes the time style first. Passing UDAT_NONE for one of the two gives a pattern of only
  // the other.
  DateFormatPtr format(Icu().udat_open(timeStyle, dateStyle, locale.c_str(), nullptr, 0, nullptr, 0, &status));
  if (U_FAILURE(status) || !format) return {};
  UChar buffer[256];
  int32_t length = Icu().udat_toPattern(format.get(), false, buffer, 256, &status);
  if (U_FAILURE(status) || length <= 0 || length > 256) return {};
  return std::u16string(reinterpret_cast<const char16_t*>(buffer), static_cast<size_t>(length));
}

std::string DateSymbol(UDateFormat* format, UDateFormatSymbolType type, int32_t index, const IcuText& text) {
  UChar buffer[128];
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = Icu().udat_getSymbols(format, type, index, buffer, 128, &status);
  // An empty result tells the caller to keep the default name.
  if (U_FAILURE(status) || length <= 0 || length > 128) return {};
  return text.Convert(buffer, length);
}

// An ICU date pattern in the run time's letters (d, m, y; quoted literals
// kept as text).
std::string ConvertDatePattern(const std::u16string& pattern, const IcuText& text, char& separator) {
  // Handles a run of equal letters at a time: "EEEE, d. MMMM y" becomes "dddd, d. mmmm yyyy" with
  // '.' as the separator.
  std::string result;
  separator = 0;
  bool quoted = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char16_t c = pattern[i];
    if (c == u'\'') {
      quoted = !quoted;
      // The quote itself is not copied. Text inside quotes is taken over letter by letter, so a
      // 'd' there is not read as a day, nor can it become the separator.
      continue;
    }
    if (quoted) {
      result.push_back(text.ConvertChar(c, '?'));
      continue;
    }
    size_t run = 1;
    while (i + run < pattern.size() && pattern[i + run] == c) ++run;
    switch (c) {
      case u'y':
        // Exactly two letters mean a two-digit year; a single y, ICU's usual form, means the full
        // year.
        result += run == 2 ? "yy" : "yyyy";
        break;
      case u'M':
      case u'L':
        // L is the stand-alone form of the month. Runs longer than four are cut to "mmmm", the
        // long name.
        result += std::string(std::min<size_t>(run, 4), 'm');
        break;
      case u'd':
        result += std::string(std::min<size_t>(run, 2), 'd');
        break;
      case u'E':
      case u'c':
        result += run >= 4 ? "dddd" : "ddd";
        break;
      case u'G':
        break;  // eras have no place in these formats
      default:
        for (size_t k = 0; k < run; ++k) {
          char converted = text.ConvertChar(c, ' ');
          // The first sign that is neither space nor comma becomes the separator. Characters
          // missing from the code page arrive here as spaces, so they are not chosen.
          if (separator == 0 && converted != ' ' && converted != ',') separator = converted;
          result.push_back(converted);
        }
        break;
    }
    // The loop adds the last one itself.
    i += run - 1;
  }
  return result;
}

// Replaces what ICU can supply and leaves other items alone, so the settings must already hold the
// defaults. Texts end up in the language's code page, not in Unicode.
void FillFromIcu(uint16_t languageId, LocaleFormatSettings& s) {
  const CodePageTable& table = CodePageFor(languageId);
  IcuText text(table);
  std::string locale = IcuBaseLocaleName(languageId);
  UErrorCode status = U_ZERO_ERROR;

  NumberFormatPtr decimal(Icu().unum_open(UNUM_DECIMAL, nullptr, 0, locale.c_str(), nullptr, &status));
  if (U_SUCCESS(status) && decimal) {
    std::u16string point = NumberSymbol(decimal.get(), UNUM_DECIMAL_SEPARATOR_SYMBOL);
    std::u16string group = NumberSymbol(decimal.get(), UNUM_GROUPING_SEPARATOR_SYMBOL);
    // The setting is one char, so a symbol of several units leaves the default in place.
    if (point.size() == 1) s.DecimalSeparator = text.ConvertChar(point[0], '.');
    // A grouping sign U+202F that the code page lacks becomes a plain space through FromUnicode,
    // not the fallback comma.
    if (group.size() == 1) s.ThousandSeparator = text.ConvertChar(group[0], ',');
  }
  // Needed because ICU calls return at once if the status still holds the error of the number
  // format above.
  status = U_ZERO_ERROR;
  NumberFormatPtr currency(Icu().unum_open(UNUM_CURRENCY, nullptr, 0, locale.c_str(), nullptr, &status));
  if (U_SUCCESS(status) && currency) {
    std::u16string symbol = NumberSymbol(currency.get(), UNUM_CURRENCY_SYMBOL);
    std::string converted = text.Convert(reinterpret_cast<const UChar*>(symbol.data()),
                                         static_cast<int32_t>(symbol.size()));
    // The symbol has a character outside the code page, so the international currency code, plain
    // letters such as EUR, is taken instead.
    if (converted.find('?') != std::string::npos) {
      symbol = NumberSymbol(currency.get(), UNUM_INTL_CURRENCY_SYMBOL);
      converted = text.Convert(reinterpret_cast<const UChar*>(symbol.data()), static_cast<int32_t>(symbol.size()));
    }
    if (!converted.empty()) s.CurrencyString = converted;
    int32_t digits = Icu().unum_getAttribute(currency.get(), UNUM_FRACTION_DIGITS);
    // Anything outside 0 to 9 is discarded and the default of 2 stays.
    if (digits >= 0 && digits <= 9) s.CurrencyDecimals = static_cast<uint8_t>(digits);
    std::u16string pattern = NumberPattern(currency.get());
    // Drops the pattern for negative amounts after the ';'. Without one, find gives npos and the
    // whole pattern stays.
    pattern = pattern.substr(0, pattern.find(u';'));
    size_t sign = pattern.find(u'\u00A4');
    size_t digit = pattern.find_first_of(u"#0");
    if (sign != std::u16string::npos && digit != std::u16string::npos) {
      // Placement is read from the neighbours of the currency sign. In "¤#,##0.00" it precedes the
      // digits directly, giving format 0 and negative format 1; in "#,##0.00 ¤" it follows after a
      // space, giving 1 + 2 = 3 and negative format 8.
      bool before = sign < digit;
      bool spaced = before ? (sign + 1 < pattern.size() && pattern[sign + 1] != u'#' && pattern[sign + 1] != u'0')
                           : (sign > 0 && pattern[sign - 1] != u'0' && pattern[sign - 1] != u'#');
      s.CurrencyFormat = static_cast<uint8_t>((before ? 0 : 1) + (spaced ? 2 : 0));
      // -$1, -1$, -1 $, -$ 1
      s.NegCurrFormat = before ? (spaced ? 9 : 1) : (spaced ? 8 : 5);
    }
  }

  std::u16string shortDate = DatePattern(UDAT_NONE, UDAT_SHORT, locale);
  if (!shortDate.empty()) {
    char separator = 0;
    std::string format = ConvertDatePattern(shortDate, text, separator);
    // Two-digit years in stored texts are rare; the short format keeps four.
    size_t yy = format.find("yy");
    // "dd.mm.yy" has yy at 6 and becomes "dd.mm.yyyy"; a pattern that already has "yyyy" is left
    // alone.
    if (yy != std::string::npos && format.compare(yy, 4, "yyyy") != 0) format.replace(yy, 2, "yyyy");
    s.ShortDateFormat = format;
    // Zero means the pattern had no usable sign, and the default stays.
    if (separator != 0) s.DateSeparator = separator;
  }
  std::u16string longDate = DatePattern(UDAT_NONE, UDAT_FULL, locale);
  if (!longDate.empty()) {
    char ignored = 0;
    // The separator of the long form is dropped, so DateSeparator keeps belonging to the short
    // date.
    s.LongDateFormat = ConvertDatePattern(longDate, text, ignored);
  }
  std::u16string shortTime = DatePattern(UDAT_SHORT, UDAT_NONE, locale);
  bool twelveHour = false;
  bool leadingZero = false;
  if (!shortTime.empty()) {
    // In ICU patterns h and K count twelve hours, H and k twenty-four.
    twelveHour = shortTime.find(u'h') != std::u16string::npos || shortTime.find(u'K') != std::u16string::npos;
    leadingZero = shortTime.find(u"HH") != std::u16string::npos || shortTime.find(u"hh") != std::u16string::npos;
    size_t hour = shortTime.find_first_of(u"HhKk");
    if (hour != std::u16string::npos) {
      // The sign right after the hour letters is the separator: in "HH:mm" the hour is at 0 and
      // the ':' at 2. If the minutes follow directly there is none, and the default stays.
      size_t after = shortTime.find_first_not_of(u"HhKk", hour);
      if (after != std::u16string::npos && shortTime[after] != u'm') {
        s.TimeSeparator = text.ConvertChar(shortTime[after], ':');
      }
    }
  }
  status = U_ZERO_ERROR;
  // The style does not matter here; the format is opened to read its names.
  DateFormatPtr symbols(Icu().udat_open(UDAT_DEFAULT, UDAT_DEFAULT, locale.c_str(), nullptr, 0, nullptr, 0, &status));
  if (U_SUCCESS(status) && symbols) {
    std::string am = DateSymbol(symbols.get(), UDAT_AM_PMS, 0, text);
    std::string pm = DateSymbol(symbols.get(), UDAT_AM_PMS, 1, text);
    if (!am.empty()) s.TimeAMString = am;
    if (!pm.empty()) s.TimePMString = pm;
    for (int i = 0; i < 12; ++i) {
      std::string shortName = DateSymbol(symbols.get(), UDAT_SHORT_MONTHS, i, text);
      std::string longName = DateSymbol(symbols.get(), UDAT_MONTHS, i, text);
      if (!shortName.empty()) s.ShortMonthNames[i] = shortName;
      if (!longName.empty()) s.LongMonthNames[i] = longName;
    }
    for (int i = 0; i < 7; ++i) {  // ICU numbers the days from 1 = Sunday
      std::string shortName = DateSymbol(symbols.get(), UDAT_SHORT_WEEKDAYS, i + 1, text);
      std::string longName = DateSymbol(symbols.get(), UDAT_WEEKDAYS, i + 1, text);
      if (!shortName.empty()) s.ShortDayNames[i] = shortName;
      if (!longName.empty()) s.LongDayNames[i] = longName;
    }
  }
  // The time formats are composed anew from the two flags instead of being converted: "h:mm a"
  // leads to "h:mm AMPM" and "h:mm:ss AMPM", "HH:mm" to "hh:mm" and "hh:mm:ss". The seconds come
  // from here, as the short ICU pattern was the one read.
  std::string hourPart = leadingZero ? "hh" : "h";
  std::string suffix = twelveHour ? " AMPM" : "";
  s.ShortTimeFormat = hourPart + ":mm" + suffix;
  s.LongTimeFormat = hourPart + ":mm:ss" + suffix;
}

}  // namespace

void GetLocaleFormatSettings(uint16_t languageId, uint16_t /*sortId*/, LocaleFormatSettings& settings) {
  if (languageId == kAnsiStandardLanguage) {
    FillAnsiStandardSettings(settings);
    return;
  }
  // Must precede FillFromIcu, which skips whatever ICU does not deliver; otherwise values already
  // in `settings` would show through.
  FillDefaultSettings(settings);
  FillFromIcu(languageId, settings);
}

// One set of settings for the whole process, starting with the English (USA) defaults. The
// reference is given out without locking, so code that reads or changes it while other threads run
// must hold LibraryLock.
LocaleFormatSettings& CurrentFormatSettings() {
  static LocaleFormatSettings settings = [] {
    LocaleFormatSettings s;
    FillDefaultSettings(s);
    return s;
  }();
  return settings;
}

void SaveFormatSettings(LocaleFormatSettings& settings) {
  // The lock covers the whole copy, so no half-changed settings are saved. It is recursive, which
  // allows the call between EnterLibraryLock and LeaveLibraryLock on the same thread.
  std::lock_guard<std::recursive_mutex> guard(LibraryLock());
  settings = CurrentFormatSettings();
}

void RestoreFormatSettings(const LocaleFormatSettings& settings) {
  std::lock_guard<std::recursive_mutex> guard(LibraryLock());
  CurrentFormatSettings() = settings;
}

std::recursive_mutex& LibraryLock() {
  // Created on first use, so it is ready even for code that runs before main.
  static std::recursive_mutex lock;
  return lock;
}

// Each call needs a LeaveLibraryLock on the same thread, also when an exception is thrown in
// between; nested pairs are allowed. Where the lock covers a single scope, a lock_guard on
// LibraryLock releases it by itself.
void EnterLibraryLock() { LibraryLock().lock(); }
void LeaveLibraryLock() { LibraryLock().unlock(); }

}  // namespace ldb
