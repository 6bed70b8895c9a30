/*
 * Maps keys to folders and values to files under the user's configuration folder. The constructor
 * checks and resolves the key path once and leaves the key closed on failure; Read, Write and
 * Delete then get their file path from ValuePath, whose empty result stands for a closed key or an
 * unacceptable name. No value is cached, so each call works on the files as they are at that
 * moment.
 */
#include "platform/settings_store.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace platform {
namespace {

// Everything the engine stores lives under this folder of the user's configuration folder.
constexpr const char* kStoreFolder = "zelvo";

std::string ConfigHome() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // Relative values are invalid by the XDG rules and are ignored.
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    const passwd* pw = getpwuid(getuid());
    if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] != '/') return {};
    home = pw->pw_dir;
  }
  return std::string(home) + "/.config";
}

// One folder or file name: no separators, no "." or "..", nothing empty.
bool IsSafeName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

// The added backslash flushes the last part, so "Software\Zelvo\webcam" gives three. A leading,
// trailing or doubled backslash yields an empty part and fails the whole path.
bool SplitKeyPath(const std::string& key_path, std::vector<std::string>* parts) {
  std::string part;
  for (char c : key_path + "\\") {
    if (c != '\\') {
      part += c;
      continue;
    }
    if (!IsSafeName(part)) return false;
    parts->push_back(part);
    part.clear();
  }
  return !parts->empty();
}

// lstat does not follow a final symbolic link, so a link to a folder does not count.
bool IsFolder(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0700) == 0) return true;
  return errno == EEXIST && IsFolder(path);
}

bool WriteAll(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, bytes, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

SettingsKey::SettingsKey(const std::string& key_path, bool create) {
  std::string base = ConfigHome();
  std::vector<std::string> parts;
  if (base.empty() || !SplitKeyPath(key_path, &parts)) return;
  if (create && !MakeFolder(base)) return;
  std::string folder = base + "/" + kStoreFolder;
  if (create && !MakeFolder(folder)) return;
  for (const std::string& part : parts) {
    folder += "/" + part;
    if (create && !MakeFolder(folder)) return;
  }
  // Without create, this is where a missing key is found out.
  if (!IsFolder(folder)) return;
  folder_ = folder;
  open_ = true;
}

std::string SettingsKey::ValuePath(const std::string& name) const {
  if (!open_ || !IsSafeName(name)) return {};
  return folder_ + "/" + name;
}

bool SettingsKey::Read(const std::string& name, char* out, size_t capacity,
                       size_t* length) const {
  *length = 0;
  std::string path = ValuePath(name);
  if (path.empty()) return false;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Something of another type stands under the name: the value exists but cannot be read.
    return errno == EISDIR || errno == ELOOP;
  }
  // A read error ends the loop like end of file and still returns true with the bytes so far. A
  // folder under the name opens read-only, fails at the first read and gives length 0.
  size_t total = 0;
  while (total < capacity) {
    ssize_t n = read(fd, out + total, capacity - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  close(fd);
  *length = total;
  return true;
}

bool SettingsKey::Write(const std::string& name, const char* bytes, size_t length) {
  std::string path = ValuePath(name);
  if (path.empty()) return false;
  // The temporary file is in the value's own folder, so rename stays on one file system and swaps
  // it in one step.
  std::string temp = folder_ + "/." + name + ".XXXXXX";
  std::vector<char> templ(temp.begin(), temp.end());
  templ.push_back('\0');
  int fd = mkostemp(templ.data(), O_CLOEXEC);  // created with mode 0600
  if (fd < 0) return false;
  // fsync comes before rename, so the name is not switched to data still waiting to be written
  // out.
  bool ok = WriteAll(fd, bytes, length) && fsync(fd) == 0;
  // close stands first so that it runs even after a failed write.
  ok = close(fd) == 0 && ok;
  if (ok && rename(templ.data(), path.c_str()) == 0) return true;
  unlink(templ.data());
  return false;
}

bool SettingsKey::Delete(const std::string& name) {
  std::string path = ValuePath(name);
  if (path.empty()) return false;
  // unlink does not remove folders, so a subkey of that name stays.
  return unlink(path.c_str()) == 0;
}

}  // namespace platform
