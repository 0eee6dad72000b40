/*
 * Keeps two fixed reference tables and a reverse lookup over the second. Each table is a static
 * inside its accessor, built once and handed out by const reference, so callers share one copy and
 * may hold on to the reference. The lookup turns a position in the genre table into a number,
 * which makes the order of those entries part of the data.
 */
#include "catalogue/media_tables.h"

namespace catalogue {

// The count 39 is part of the return type, so adding an item means changing it here, in the static
// and in the header. An extra entry does not compile, but a missing one does: it leaves a last
// record with an empty name and kind 0, which is none of the enumerators.
const std::array<EXIF_Item, 39>& ExifItems() {
  using K = ExifValueKind;
  // The doubled braces are needed because the entries are braced themselves: with one pair, the
  // first entry would be taken for the whole inner array.
  static const std::array<EXIF_Item, 39> items = {{
      {"User Comment", K::kText, 1},          {"Image Description", K::kText, 1},
      {"Camera Make", K::kText, 1},           {"Camera Model", K::kText, 1},
      {"X Resolution", K::kReal, 0},          {"Y Resolution", K::kReal, 0},
      {"Resolution Unit", K::kInteger, 0},    {"Software", K::kText, 0},
      {"Date Time", K::kText, 1},             {"Date Time Original", K::kText, 1},
      {"Date Time Digitized", K::kText, 0},   {"Orientation", K::kInteger, 0},
      {"Exposure Time", K::kReal, 1},         {"F Number", K::kReal, 1},
      {"Exposure Program", K::kInteger, 0},   {"ISO Speed Ratings", K::kInteger, 1},
      {"Shutter Speed Value", K::kReal, 0},   {"Aperture Value", K::kReal, 0},
      {"Brightness Value", K::kReal, 0},      {"Exposure Bias Value", K::kReal, 0},
      {"Max Aperture Value", K::kReal, 0},    {"Subject Distance", K::kReal, 0},
      {"Metering Mode", K::kInteger, 0},      {"Light Source", K::kInteger, 0},
      {"Flash", K::kInteger, 1},              {"Focal Length", K::kReal, 1},
      {"Color Space", K::kInteger, 0},        {"Image Width", K::kInteger, 1},
      {"Image Height", K::kInteger, 1},       {"Related Sound File", K::kText, 0},
      {"Focal Plane X Resolution", K::kReal, 0}, {"Focal Plane Y Resolution", K::kReal, 0},
      {"Focal Plane Resolution Unit", K::kInteger, 0}, {"Sensing Method", K::kInteger, 0},
      {"File Source", K::kInteger, 0},        {"Scene Type", K::kInteger, 0},
      {"Copyright", K::kText, 1},             {"Artist", K::kText, 1},
      {"Exif Version", K::kText, 0},
  }};
  return items;
}

// A name inserted in the middle would shift the number of each genre after it. New names go at the
// end, after "Synthpop" at 147, with the count raised here and in the header.
const std::array<std::string_view, 148>& Id3Genres() {
  static const std::array<std::string_view, 148> genres = {
      "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop", "Jazz", "Metal",
      "New Age", "Oldies", "Other", "Pop", "R&B", "Rap", "Reggae", "Rock", "Techno", "Industrial",
      "Alternative", "Ska", "Death Metal", "Pranks", "Soundtrack", "Euro-Techno", "Ambient", "Trip-Hop", "Vocal",
      "Jazz+Funk", "Fusion", "Trance", "Classical", "Instrumental", "Acid", "House", "Game", "Sound Clip",
      "Gospel", "Noise", "AlternRock", "Bass", "Soul", "Punk", "Space", "Meditative", "Instrumental Pop",
      "Instrumental Rock", "Ethnic", "Gothic", "Darkwave", "Techno-Industrial", "Electronic", "Pop-Folk",
      "Eurodance", "Dream", "Southern Rock", "Comedy", "Cult", "Gangsta", "Top 40", "Christian Rap", "Pop/Funk",
      "Jungle", "Native American", "Cabaret", "New Wave", "Psychadelic", "Rave", "Showtunes", "Trailer", "Lo-Fi",
      "Tribal", "Acid Punk", "Acid Jazz", "Polka", "Retro", "Musical", "Rock & Roll", "Hard Rock", "Folk",
      "Folk-Rock", "National Folk", "Swing", "Fast Fusion", "Bebob", "Latin", "Revival", "Celtic", "Bluegrass",
      "Avantgarde", "Gothic Rock", "Progressive Rock", "Psychedelic Rock", "Symphonic Rock", "Slow Rock",
      "Big Band", "Chorus", "Easy Listening", "Acoustic", "Humour", "Speech", "Chanson", "Opera",
      "Chamber Music", "Sonata", "Symphony", "Booty Bass", "Primus", "Porn Groove", "Satire", "Slow Jam", "Club",
      "Tango", "Samba", "Folklore", "Ballad", "Power Ballad", "Rhythmic Soul", "Freestyle", "Duet", "Punk Rock",
      "Drum Solo", "A capella", "Euro-House", "Dance Hall", "Goa", "Drum & Bass", "Club-House", "Hardcore",
      "Terror", "Indie", "BritPop", "Negerpunk", "Polsk Punk", "Beat", "Christian Gangsta Rap", "Heavy Metal",
      "Black Metal", "Crossover", "Contemporary Christian", "Christian Rock", "Merengue", "Salsa",
      "Thrash Metal", "Anime", "JPop", "Synthpop",
  };
  return genres;
}

// Compares whole names in table order, so "Rock" gives 17 and is not caught by "Classic Rock" at
// 1, while "rock" gives -1.
int Id3GenreNumber(std::string_view name) {
  const auto& genres = Id3Genres();
  for (std::size_t i = 0; i < genres.size(); ++i)
    if (genres[i] == name) return static_cast<int>(i);
  return -1;
}

}  // namespace catalogue
