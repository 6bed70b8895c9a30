/*
 * Models devices as Unix stream sockets in a folder, each with a text file beside it that lists
 * categories and hardware ids. PublishedDevice is the host side: it binds the socket, writes the
 * text file and serves each client on its own thread, turning requests into handler calls.
 * EnumerateDeviceInterfaces finds devices by their file pairs, and DeviceHandle connects to one
 * and exchanges one request at a time. A request is a 12-byte header (code, input length, output
 * capacity) and the input; a reply is 8 bytes (status, information) and that many output bytes.
 */
#include "platform/device_registry.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <sstream>
#include <strings.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/clock.h"

namespace platform {
namespace {

void SetError(int* error, int value) {
  if (error) *error = value;
}

// Low byte first whatever the host's byte order: 0x01020304 is stored as 04 03 02 01. GetU32
// reverses it.
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetU32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Creates the missing levels one by one: "/a/b" tries "/a", then "/a/b". EEXIST is also what a
// plain file of that name gives, so the stat at the end decides whether the path really is a
// folder.
bool MakeFolders(const std::string& path) {
  std::string partial;
  std::stringstream parts(path);
  std::string part;
  if (!path.empty() && path[0] == '/') partial = "/";
  while (std::getline(parts, part, '/')) {
    if (part.empty()) continue;
    partial += part;
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    partial += "/";
  }
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FillAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, since the zero after it must fit.
  if (path.empty() || path.size() >= sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

bool IsSocket(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Waits for `events` until the deadline (MonotonicSeconds; 0: none) and, with a running flag,
// in 100 ms slices while it stays set. Returns true when ready.
bool WaitReady(int fd, short events, double deadline, const std::atomic<bool>* running) {
  for (;;) {
    int slice = 100;
    if (running && !running->load()) return false;
    if (deadline > 0) {
      double left = deadline - MonotonicSeconds();
      if (left <= 0) return false;
      // Adding 1 rounds up: 40.5 ms left waits 41 ms. Without it, the last fraction of a
      // millisecond would become a zero time-out and the loop would spin.
      slice = std::min(100, static_cast<int>(left * 1000) + 1);
    }
    pollfd p{fd, events, 0};
    int rc = poll(&p, 1, slice);
    // Hang-ups and socket errors also count as ready; the recv or send that follows reports them.
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

bool ReadAll(int fd, uint8_t* buffer, size_t n, double deadline,
             const std::atomic<bool>* running = nullptr) {
  while (n > 0) {
    if (!WaitReady(fd, POLLIN, deadline, running)) return false;
    ssize_t got = recv(fd, buffer, n, 0);
    // The peer closed before all n bytes came, so a partly received message counts as failed.
    if (got == 0) return false;
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    buffer += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const uint8_t* buffer, size_t n, double deadline,
              const std::atomic<bool>* running = nullptr) {
  while (n > 0) {
    if (!WaitReady(fd, POLLOUT, deadline, running)) return false;
    // With MSG_NOSIGNAL a closed peer gives an error here instead of a SIGPIPE that would end the
    // process.
    ssize_t put = send(fd, buffer, n, MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    buffer += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  size_t e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

}  // namespace

// A variable that is set but empty counts as unset. The last fallback carries the user id, so
// users sharing /tmp get different folders.
std::string DeviceFolder() {
  const char* dir = std::getenv("ZELVO_DEVICE_DIR");
  if (dir && *dir) return dir;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) return std::string(runtime) + "/zelvo/devices";
  return "/tmp/zelvo-" + std::to_string(getuid()) + "/devices";
}

bool EnumerateDeviceInterfaces(const std::string& category,
                               std::vector<DeviceInterfaceInfo>* interfaces,
                               bool* folder_absent) {
  // False means the folder couldn't be opened, and folder_absent tells a missing folder from other
  // failures. A folder that opens but holds no matching device returns true with an empty list.
  interfaces->clear();
  if (folder_absent != nullptr) *folder_absent = false;
  const std::string folder = DeviceFolder();
  DIR* dir = opendir(folder.c_str());
  if (!dir) {
    if (folder_absent != nullptr) *folder_absent = errno == ENOENT;
    return false;
  }
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    std::string file = entry->d_name;
    const std::string suffix = ".device";
    if (file.size() > suffix.size() &&
        file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0) {
      names.push_back(file.substr(0, file.size() - suffix.size()));
    }
  }
  closedir(dir);
  // readdir gives no particular order; sorting makes the result the same from call to call.
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    const std::string socket_path = folder + "/" + name + ".sock";
    // A description without a socket is passed over. A socket file whose host has died still gets
    // through; only the connect in DeviceHandle::Open finds that out.
    if (!IsSocket(socket_path)) continue;
    std::ifstream in(folder + "/" + name + ".device");
    if (!in) continue;
    DeviceInterfaceInfo info;
    info.path = socket_path;
    bool in_category = false;
    std::string line;
    int lines = 0;
    // Reading stops after 256 lines, however long the file is.
    while (std::getline(in, line) && ++lines <= 256) {
      size_t space = line.find(' ');
      if (space == std::string::npos) continue;
      std::string key = line.substr(0, space);
      std::string value = Trim(line.substr(space + 1));
      // The key runs to the first space and the value is trimmed: "category  Foo " gives
      // "category" and "Foo", which also matches the category "foo".
      if (key == "category" && strcasecmp(value.c_str(), category.c_str()) == 0) {
        in_category = true;
      } else if (key == "hardware-id" && !value.empty()) {
        info.hardware_ids.push_back(value);
      }
    }
    if (in_category) interfaces->push_back(std::move(info));
  }
  return true;
}

// ---- DeviceHandle ----

std::unique_ptr<DeviceHandle> DeviceHandle::Open(const std::string& path, int* error) {
  sockaddr_un address;
  if (!FillAddress(path, &address)) {
    SetError(error, path.empty() ? ENOENT : ENAMETOOLONG);
    return nullptr;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetError(error, errno);
    return nullptr;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    // errno is stored before close, which may overwrite it.
    SetError(error, errno);
    close(fd);
    return nullptr;
  }
  SetError(error, 0);
  return std::unique_ptr<DeviceHandle>(new DeviceHandle(fd));
}

DeviceHandle::~DeviceHandle() { close(fd_); }

IoControlResult DeviceHandle::DeviceIoControl(uint32_t code, const void* input,
                                              size_t input_length, void* output,
                                              size_t output_capacity) {
  // The status tells the cases apart: unsuccessful with nothing sent when the handle is already
  // broken or a length doesn't fit 32 bits, a time-out status when sending or receiving fails for
  // whatever reason, and otherwise the status the device returned.
  IoControlResult result;
  result.status = kStatusUnsuccessful;
  // Held for the whole exchange, because replies carry no request number and are matched by order
  // alone. The deadline is taken after the lock, so waiting for another thread doesn't use it up.
  std::lock_guard<std::mutex> lock(mutex_);
  if (broken_ || input_length > UINT32_MAX || output_capacity > UINT32_MAX) return result;
  const double deadline = MonotonicSeconds() + reply_timeout_ms_ / 1000.0;

  uint8_t header[12];
  PutU32(header, code);
  PutU32(header + 4, static_cast<uint32_t>(input_length));
  PutU32(header + 8, static_cast<uint32_t>(output_capacity));
  uint8_t reply[8];
  if (!WriteAll(fd_, header, sizeof(header), deadline) ||
      (input_length && !WriteAll(fd_, static_cast<const uint8_t*>(input), input_length, deadline)) ||
      !ReadAll(fd_, reply, sizeof(reply), deadline)) {
    // A late reply could still arrive and be read as the answer to the next request, so the handle
    // refuses all further requests.
    broken_ = true;
    result.status = kStatusIoTimeout;
    return result;
  }
  int32_t status = static_cast<int32_t>(GetU32(reply));
  uint32_t information = GetU32(reply + 4);
  if (information > output_capacity) {
    // The rest of the stream can no longer be trusted to line up with our requests.
    broken_ = true;
    result.status = kStatusBufferTooSmall;
    return result;
  }
  if (information && !ReadAll(fd_, static_cast<uint8_t*>(output), information, deadline)) {
    broken_ = true;
    result.status = kStatusIoTimeout;
    return result;
  }
  result.status = status;
  result.information = information;
  // A negative status is a failure. Output that came with it is delivered all the same, and
  // information gives its length.
  result.ok = status >= 0;
  return result;
}

// ---- PublishedDevice ----

namespace {
struct Connection {
  std::thread thread;
  std::atomic<bool> done{false};
};
}  // namespace

// The order matters: the socket is listening before the description appears under its final name,
// so a client that finds a newly published device can connect. Clients that connect before the
// accept thread runs wait in the listen backlog.
std::unique_ptr<PublishedDevice> PublishedDevice::Publish(Options options, Handler handler,
                                                          int* error) {
  std::unique_ptr<PublishedDevice> device(new PublishedDevice());
  if (options.folder.empty()) options.folder = DeviceFolder();
  if (!MakeFolders(options.folder)) {
    SetError(error, errno ? errno : ENOTDIR);
    return nullptr;
  }
  device->socket_path_ = options.folder + "/" + options.name + ".sock";
  device->device_path_ = options.folder + "/" + options.name + ".device";
  sockaddr_un address;
  if (options.name.empty() || options.name.find('/') != std::string::npos ||
      !FillAddress(device->socket_path_, &address)) {
    SetError(error, ENAMETOOLONG);
    return nullptr;
  }
  // bind fails on an existing path, so a socket file already under this name is removed first.
  // Other kinds of file are left alone and make bind fail.
  if (IsSocket(device->socket_path_)) unlink(device->socket_path_.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The mode is narrowed to the owner before listen, while connection attempts are still refused.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      chmod(device->socket_path_.c_str(), 0600) != 0 || listen(fd, 32) != 0) {
    SetError(error, errno);
    if (fd >= 0) close(fd);
    return nullptr;
  }
  // From here on the destructor closes the descriptor and removes both files, so the error returns
  // below need no clean-up of their own for them.
  device->listen_fd_ = fd;

  std::string text;
  for (const auto& c : options.categories) text += "category " + c + "\n";
  for (const auto& id : options.hardware_ids) text += "hardware-id " + id + "\n";
  // Written aside and renamed, so a reader finds either a whole description or none. Enumeration
  // ignores the temporary name because it doesn't end in ".device".
  const std::string temp = device->device_path_ + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << text;
    if (!out.flush()) {
      SetError(error, EIO);
      return nullptr;  // destructor closes the socket
    }
  }
  if (rename(temp.c_str(), device->device_path_.c_str()) != 0) {
    SetError(error, errno);
    unlink(temp.c_str());
    return nullptr;
  }
  // The accept loop reads these members, so they are set before its thread starts; with running_
  // still false the loop would end at once.
  device->options_ = std::move(options);
  device->handler_ = std::move(handler);
  device->running_ = true;
  device->accept_thread_ = std::thread(&PublishedDevice::AcceptLoop, device.get());
  SetError(error, 0);
  return device;
}

PublishedDevice::~PublishedDevice() { Stop(); }

// May be called again, as the destructor does: the joinable test and listen_fd_ = -1 turn the
// second call into a no-op. It must not be called from the handler, since the accept thread waits
// for the thread the handler runs on.
void PublishedDevice::Stop() {
  running_ = false;
  if (accept_thread_.joinable()) accept_thread_.join();  // joins the connection threads too
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    unlink(device_path_.c_str());
    unlink(socket_path_.c_str());
  }
}

void PublishedDevice::AcceptLoop() {
  // A list, because each connection thread keeps a reference to its entry, which must stay put
  // while others are added and erased.
  std::list<Connection> live;
  auto join_finished = [&live] {
    for (auto it = live.begin(); it != live.end();) {
      if (it->done) {
        it->thread.join();
        it = live.erase(it);
      } else {
        ++it;
      }
    }
  };
  while (running_) {
    join_finished();
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms limit is what lets the loop notice that running_ was cleared.
    if (poll(&p, 1, 100) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    join_finished();  // a slot freed while we waited counts for this client
    // Beyond the cap, or without a thread to serve it, the client sees its connection closed
    // at once; the host and the clients already served go on.
    if (live.size() >= static_cast<size_t>(std::max(options_.max_connections, 1))) {
      close(fd);
      continue;
    }
    Connection& c = live.emplace_back();
    try {
      c.thread = std::thread([this, fd, &c] {
        Serve(fd);
        // Set as the thread's last act, so join_finished hardly waits when it joins.
        c.done = true;
      });
    } catch (const std::exception&) {
      // The entry holds no running thread and Serve never took over the descriptor, so both are
      // dropped here.
      live.pop_back();
      close(fd);
    }
  }
  // running_ is clear: every connection thread ends within its next 100 ms slice.
  for (auto& c : live) c.thread.join();
}

namespace {

// Buffers above this are given back after each request, so an idle connection holds little.
constexpr size_t kKeptBufferBytes = 64u << 10;
constexpr size_t kInputPiece = 64u << 10;

void ShrinkIfLarge(std::vector<uint8_t>* buffer) {
  // clear() would keep the capacity; swapping with an empty vector gives the memory back.
  if (buffer->capacity() > kKeptBufferBytes) std::vector<uint8_t>().swap(*buffer);
}

}  // namespace

// Runs on the connection's thread and owns fd. Each failure, including a request over the input
// limit, leaves the loop and closes the connection without a reply.
void PublishedDevice::Serve(int fd) {
  std::vector<uint8_t> input, output;
  const double idle = std::max(options_.idle_request_timeout_ms, 1) / 1000.0;
  const double kNoDeadline = 0;
  for (;;) {
    // Between requests the connection may idle; once one has begun, each piece of it (and of
    // its reply) must move within the idle time-out.
    uint8_t header[12];
    // The first byte is read on its own without a deadline, as it marks the start of a request;
    // the other 11 have the idle time-out.
    if (!ReadAll(fd, header, 1, kNoDeadline, &running_) ||
        !ReadAll(fd, header + 1, sizeof(header) - 1, MonotonicSeconds() + idle, &running_)) {
      break;
    }
    const uint32_t code = GetU32(header);
    const uint32_t input_length = GetU32(header + 4);
    // Too large an output capacity is cut to the limit, whereas too large an input ends the
    // connection.
    const size_t capacity = std::min<size_t>(GetU32(header + 8), options_.max_output);
    if (input_length > options_.max_input) break;
    // The input grows with the bytes that arrive, not with the length announced.
    input.clear();
    bool complete = true;
    // An announced 150000 bytes is read as 65536, 65536 and 18928, each with a fresh time-out. A
    // client that announces much and sends nothing ties up one piece of memory at most.
    while (input.size() < input_length) {
      const size_t have = input.size();
      const size_t piece = std::min<size_t>(input_length - have, kInputPiece);
      input.resize(have + piece);
      if (!ReadAll(fd, input.data() + have, piece, MonotonicSeconds() + idle, &running_)) {
        complete = false;
        break;
      }
    }
    if (!complete) break;
    // Zeroed for each request, so a handler that reports more than it wrote sends zeros and not
    // the previous reply's bytes.
    output.assign(capacity, 0);
    uint32_t information = 0;
    int32_t status = handler_(code, input.data(), input_length, output.data(), capacity, &information);
    // A count beyond the capacity would make the client's DeviceIoControl mark its handle as
    // broken.
    information = static_cast<uint32_t>(std::min<size_t>(information, capacity));
    uint8_t reply[8];
    PutU32(reply, static_cast<uint32_t>(status));
    PutU32(reply + 4, information);
    const double deadline = MonotonicSeconds() + idle;
    if (!WriteAll(fd, reply, sizeof(reply), deadline, &running_) ||
        (information && !WriteAll(fd, output.data(), information, deadline, &running_))) {
      break;
    }
    ShrinkIfLarge(&input);
    ShrinkIfLarge(&output);
  }
  close(fd);
}

}  // namespace platform
