// Runs a Python program as an oracle for a test: Debian's interpreter
// (/usr/bin/python3, where python3-pil and the other Debian modules are),
// the program from a file so that its text needs no shell quoting, `input`
// on its standard input and `arguments` as sys.argv[1:] (each quoted for
// the shell). Returns what the program printed; exit_status, when given,
// receives its exit code (-1 when it could not be run or did not exit).
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace lumora_test {

// The text in single quotes, each quote in it spelt '\'' for the shell.
inline std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  return quoted + "'";
}

inline std::string RunPython(const std::string& script, const std::string& input = {},
                             const std::vector<std::string>& arguments = {}, int* exit_status = nullptr) {
  if (exit_status) *exit_status = -1;
  TempDir folder("lumora_python");
  const std::string script_path = folder.File("oracle.py");
  const std::string input_path = folder.File("input");
  std::ofstream(script_path, std::ios::binary) << script;
  std::ofstream(input_path, std::ios::binary) << input;
  std::string command = "/usr/bin/python3 " + ShellQuoted(script_path);
  for (const std::string& argument : arguments) command += " " + ShellQuoted(argument);
  command += " < " + ShellQuoted(input_path);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string output;
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int status = ::pclose(pipe);
  if (exit_status && status != -1 && WIFEXITED(status)) *exit_status = WEXITSTATUS(status);
  return output;
}

// The lines of a program's output, without their line breaks.
inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

}  // namespace lumora_test
