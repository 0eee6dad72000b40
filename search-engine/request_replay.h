// What it takes to hand a request over to another program part-way: the
// body already read from standard input, and whether any of the page has
// gone out (after that it cannot be).
#pragma once

#include <string>

namespace search {

struct TRequestReplay {
  std::string ProgramFolder;  // ends with '/'
  std::string Body;
  bool Answered = false;
};

// The running request's, kept by the program's main.
TRequestReplay& RequestReplay();

}  // namespace search
