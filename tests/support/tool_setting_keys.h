// The keys the configuration tool writes to lumorafind.ini, in its order,
// written out here rather than asked of the code that writes them, so that a
// key the writer drops fails the tests that compare with this list.
#pragma once

#include <string>
#include <vector>

namespace lumora_test {

inline std::vector<std::string> ToolSettingKeys() {
  return {"ImageDisplayMethod", "CustomHeading",      "ThumbPath",          "NonImageThumb",
          "DefaultThumbWidth",  "DefaultThumbHeight", "ThumbsJPEGQuality",  "CellPadding",
          "ColCount",           "HighQualityThumbs",  "UseThumbsFolder",    "UseLumorashowExe",
          "VisibleBorder",      "useJavascript",      "ShowFilename",       "AutoCreateThumbs",
          "CustomLink",         "BodyTextColour",     "BackgroundColour",   "LinksColour",
          "VisitedLinksColour", "BannerCode",         "CustomLinkText",     "DatabasePath",
          "Version",            "WildCardValue",      "DatabasePassword",   "MaxSelection",
          "OnlyJPEGandGIF",     "CheckHTMLFiles",     "DisplaySearchReturnLink", "HideFileExtensions",
          "TaviroLink",         "ShowFileDate"};
}

}  // namespace lumora_test
