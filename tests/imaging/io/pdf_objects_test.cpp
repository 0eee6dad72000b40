/*
 * Builds the objects of a small PDF in memory and compares the bytes they write with literal text.
 * The first tests take one object or number at a time. The last one assembles a one-page document:
 * objects go into a list that gives them their numbers, then header, objects and cross-reference
 * table are written to one stream in that order. The table's byte offsets are then followed back
 * into the text.
 */
#include "imaging/io/pdf_objects.h"

#include <gtest/gtest.h>

#include <clocale>
#include <memory>
#include <string>

#include "tests/support/process_state.h"
#include "tests/support/required_tool.h"

namespace img {
namespace {

// Takes the object by non-const reference and returns the exact bytes it writes, so the
// expectations below also pin spaces and line feeds.
template <class T>
std::string Written(T& object) {
  TImgMemoryStream stream;
  object.WriteTo(stream);
  return stream.Text();
}

TEST(PdfObjects, EachKindWritesItsSyntax) {
  TImgPDFArrayObject box;
  // The array writer puts a space after each item, the last one included, which is why "842 ]" is
  // expected.
  for (double v : {0.0, 0.0, 595.0, 842.0}) box.Items.push_back(std::make_shared<TImgPDFNumericObject>(v));
  EXPECT_EQ(Written(box), "[0 0 595 842 ]");

  TImgPDFDictionaryObject catalog;
  catalog.Add("Type", std::make_shared<TImgPDFNameObject>("Catalog"));
  EXPECT_EQ(Written(catalog), "<< /Type /Catalog\n>>");

  // A space would end a PDF name, so it is written as # and its hexadecimal code, 20.
  TImgPDFNameObject name("A B");
  EXPECT_EQ(Written(name), "/A#20B");
  // The C++ literal holds a, (, b, ), one backslash and a carriage return. Each of the last five
  // except b gains a backslash, and the return becomes the letter r.
  TImgPDFStringObject text("a(b)\\\r");
  EXPECT_EQ(Written(text), "(a\\(b\\)\\\\\\r)");
  TImgPDFRefObject ref(5, 0);
  EXPECT_EQ(Written(ref), "5 0 R");
  TImgPDFBooleanObject yes(true);
  EXPECT_EQ(Written(yes), "true");

  const uint8_t data[3] = {1, 2, 3};
  TImgPDFStreamObject stream(data, 3);
  EXPECT_EQ(Written(stream), std::string("<< /Length 3\n>>\nstream\n\x01\x02\x03\nendstream"));
}

TEST(PdfObjects, NumbersUseAPeriodAndNoExponent) {
  const struct {
    double value;
    const char* text;
  } cases[] = {{612, "612"}, {0.5, "0.5"}, {-3, "-3"}, {1.0 / 3, "0.333333333333333"},
               {0.00001, "0.00001"}, {1e20, "100000000000000000000"}};
  // A third shows the limit of 15 significant digits, and 1e20 is too large for a 64-bit integer,
  // so it cannot be printed through one.
  for (const auto& c : cases) EXPECT_EQ(PdfNumberText(c.value), c.text) << c.value;
  // A comma locale changes nothing.
  const lumora_test::TLocaleGuard german(LC_NUMERIC, "de_DE.UTF-8");
  LUMORA_REQUIRE_TOOL(german.Active(), "locales (de_DE.UTF-8, made by make deps)");
  EXPECT_EQ(PdfNumberText(0.5), "0.5");
}

TEST(PdfObjects, DocumentStructureAndCrossReference) {
  TPdfObjectList objects;
  std::vector<std::shared_ptr<TImgPDFDictionaryObject>> pages;
  // Numbers follow the order of adding: catalog 1, contents 2, page 3, page tree 4. The references
  // expected below depend on it.
  PdfAddCatalog(objects);
  auto contents = std::make_shared<TImgPDFStreamObject>();
  PdfAddObject(objects, contents);
  auto box = std::make_shared<TImgPDFArrayObject>();
  // The page is added before its parent exists. It is remembered in pages, from which PdfAddPages
  // builds /Kids and sets /Parent.
  PdfAddPage(objects, pages, nullptr, contents->ObjectNumber, box);
  PdfAddPages(objects, pages);
  ASSERT_EQ(objects.size(), 4u);
  EXPECT_EQ(objects[3]->ObjectNumber, 4);

  TImgMemoryStream out;
  PdfWriteHeader(out);
  PdfWriteObjects(out, objects);
  // Must be read before the table is written, because startxref has to give the offset of the word
  // xref itself.
  const int64_t xref = out.Position();
  // The catalog also serves as the information object here, hence /Info 1 0 R in the trailer.
  PdfWriteXRefAndTrailer(out, objects, *objects[0]);
  const std::string text = out.Text();
  EXPECT_EQ(text.substr(0, 15), std::string("%PDF-1.4\n%\xC8\xD2\xF0\xFE\n"));
  EXPECT_NE(text.find("<< /Type /Page\n/MediaBox []\n/Contents 2 0 R\n/Parent 4 0 R\n>>"), std::string::npos);
  EXPECT_NE(text.find("<< /Type /Pages\n/Kids [3 0 R ]\n/Count 1\n>>"), std::string::npos);
  EXPECT_NE(text.find("<< /Type /Catalog\n/Pages 4 0 R\n>>"), std::string::npos);

  // Five entries (0 to 4), each 20 bytes with its line feed, pointing at the
  // "obj" lines.
  const std::string table = text.substr(size_t(xref));
  ASSERT_EQ(table.substr(0, 12), "xref\n0 5\n000");
  const size_t first = table.find("0000000000 65535 f \n");
  ASSERT_NE(first, std::string::npos);
  for (int i = 0; i < 4; ++i) {
    const std::string entry = table.substr(first + 20 * size_t(i + 1), 20);
    ASSERT_EQ(entry.substr(10), " 00000 n \n");
    // The first ten digits of an entry are the byte offset of object i + 1, counted from the start
    // of the whole text and not of the table.
    const size_t at = size_t(std::stoll(entry.substr(0, 10)));
    EXPECT_EQ(text.substr(at, std::to_string(i + 1).size() + 6), std::to_string(i + 1) + " 0 obj");
  }
  // /Size counts the free entry 0 as well, so four objects give 5.
  EXPECT_NE(table.find("trailer\n<< /Size 5\n/Root 1 0 R\n/Info 1 0 R\n>>\nstartxref\n" + std::to_string(xref) +
                       "\n%%EOF\n"),
            std::string::npos);
}

}  // namespace
}  // namespace img
