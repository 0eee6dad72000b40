#include "platform/web/log_writer.h"

#include <cstdio>
#include <filesystem>

#include "platform/os/files.h"
#include "platform/os/paths.h"
#include "platform/web/escaping.h"

namespace web {
namespace {

std::string BaseNameWithoutExtension(const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  const std::size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name.empty() ? std::string("lumorafind") : name;
}

}  // namespace

std::string TLogWriter::LogFilePath(const std::string& programPath, const std::optional<std::string>& logDir) {
  const std::string programFolder = programPath.empty() ? plat::CurrentDirectory() : plat::ParentFolder(programPath);
  const std::string fileName = BaseNameWithoutExtension(programPath) + ".Log";
  std::string folder = plat::WindowsPathToPosix(logDir ? *logDir : std::string(".\\log"));
  if (folder.empty() || folder.front() != '/') folder = programFolder + "/" + folder;
  folder = std::filesystem::path(folder).lexically_normal().string();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  folder = plat::ToNativePath(folder);
  if (!plat::DirectoryExists(folder) && !plat::CreateDirectories(folder, 0750)) folder = programFolder;
  return folder + "/" + fileName;
}

bool TLogWriter::OpenForProgram() {
  return Open(LogFilePath(plat::ProgramPath(), plat::EnvironmentVariable("CGI_LOG_DIR")));
}

bool TLogWriter::Open(const std::string& path) { return file_.Open(path); }

void TLogWriter::NewRequestTag() { tag_ = static_cast<int>(plat::RandomBits() % 10000u); }

void TLogWriter::Add(std::string_view text) {
  if (!file_.IsOpen()) return;
  file_.Append(FormatLine(plat::LocalNow(), tag_, text));
}

std::string TLogWriter::FormatLine(const plat::LocalDateTime& when, int tag, std::string_view text) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", when.year, when.month, when.day,
                when.hour, when.minute, when.second);
  std::string line = stamp;
  line += ",  ";
  line += std::to_string(tag);
  line += " : ";
  line += OneLine(text.substr(0, kMaxText));
  line += "\r\n";
  return line;
}

}  // namespace web
