/* The floor a CGI request cannot go below: a C program that answers every
 * request with one fixed page of about a search form's size, in one write.
 * bench/search_latency.py builds it and times the search forms against it. */
#include <string.h>
#include <unistd.h>

static const char kPage[] =
    "Content-Type: text/html; charset=iso-8859-1\r\n\r\n"
    "<HTML>\r\n<HEAD>\r\n<TITLE>Search</TITLE>\r\n</HEAD>\r\n<BODY>\r\n"
    "<FORM METHOD=\"POST\" ACTION=\"/cgi-bin/trivial_cgi\">\r\n"
    "<INPUT TYPE=\"TEXT\" NAME=\"searchtext\" SIZE=\"40\" MAXLENGTH=\"250\">\r\n"
    "<SELECT NAME=\"searchfield\"><OPTION>Description</OPTION><OPTION>Filename</OPTION></SELECT>\r\n"
    "<INPUT type=\"hidden\" name=\"postaction\" value=\"searchdescription\">\r\n"
    "<INPUT TYPE=\"SUBMIT\" NAME=\"submit\" VALUE=\"  Search !  \">\r\n"
    "</FORM>\r\n</BODY>\r\n</HTML>\r\n";

int main(void) {
  const char* p = kPage;
  size_t left = sizeof kPage - 1;
  while (left > 0) {
    const ssize_t n = write(1, p, left);
    if (n <= 0) return 1;
    p += n;
    left -= (size_t)n;
  }
  return 0;
}
