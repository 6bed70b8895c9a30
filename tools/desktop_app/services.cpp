#include "tools/desktop_app/services.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "tools/reference_host/engine_library.h"
#include "tools/reference_host/shared_library.h"

namespace desktop {

namespace {

// Without a "connected" line this long after "ready", PipeWire is taken as absent (the camera
// keeps trying and says "connected" when it comes).
constexpr guint kPipeWireGraceMs = 3000;
constexpr gint64 kStopWaitUs = 5 * G_USEC_PER_SEC;

// Runs in the child before exec, and the setting survives exec: if the application dies without
// reaching Stop, the kernel sends the helper SIGTERM.
void DieWithParent(gpointer) { prctl(PR_SET_PDEATHSIG, SIGTERM); }

std::string RuntimeFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] != '\0') return runtime;
  return "/tmp/zelvo-" + std::to_string(getuid());
}

std::string Program(const char* variable, const char* name) {
  if (const char* set = std::getenv(variable); set != nullptr && set[0] != '\0') return set;
  return Services::ProgramFolder() + "/" + name;
}

}  // namespace

// One helper process with its output stream. It is freed by Stop, or by OnLine if a read is still
// pending then, because that read holds a pointer to it.
struct Services::Child {
  Services* owner = nullptr;
  std::string name;
  GSubprocess* process = nullptr;
  GDataInputStream* lines = nullptr;
  GCancellable* cancel = nullptr;
  bool ready = false;
  bool exited = false;
  bool reading = false;  // a line read is pending: its callback frees a stopped child
  bool stopped = false;
  void Free() {
    if (lines) g_object_unref(lines);
    if (cancel) g_object_unref(cancel);
    if (process) g_object_unref(process);
    delete this;
  }
};

std::string Services::ProgramFolder() { return ::ProgramFolder(); }

Services::Services(ServicesListener* listener) : listener_(listener) {}

Services::~Services() { Stop(); }

void Services::Start(int cameras) {
  cameras_ = cameras;
  // The user unit may already publish the camera and the microphone: it holds this lock.
  const std::string folder = RuntimeFolder() + "/zelvo-webcam";
  g_mkdir_with_parents(folder.c_str(), 0700);
  const std::string lock = folder + "/services.lock";
  // O_CLOEXEC keeps the descriptor out of the helpers; an inherited copy would hold the lock after
  // this process closed its own.
  lock_fd_ = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // With the lock held elsewhere no helper is started. The PipeWire state is judged by whether its
  // socket exists, and readiness is reported before Start returns.
  if (lock_fd_ >= 0 && flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    close(lock_fd_);
    lock_fd_ = -1;
    const char* remote = std::getenv("PIPEWIRE_REMOTE");
    listener_->PipeWireAvailable(
        g_file_test((RuntimeFolder() + "/" + (remote ? remote : "pipewire-0")).c_str(),
                    G_FILE_TEST_EXISTS));
    ready_reported_ = true;
    listener_->ServicesReady();
    return;
  }
  camera_ = new Child{this, "pipewire_camera"};
  // Three cameras give "0,1,2".
  std::string slots = "0";
  for (int i = 1; i < cameras; ++i) slots += "," + std::to_string(i);
  std::string error;
  // The microphone normally waits for the camera's ready line. That line cannot come now, so it is
  // started directly.
  if (!Spawn(camera_, {Program("ZELVO_PIPEWIRE_CAMERA", "pipewire_camera"), "--slots", slots},
             &error)) {
    listener_->ServicesFailed(error);
    StartMicrophone();
  }
}

bool Services::Spawn(Child* child, const std::vector<std::string>& argv, std::string* error) {
  std::vector<const char*> args;
  for (const std::string& a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE);
  g_subprocess_launcher_set_child_setup(launcher, DieWithParent, nullptr, nullptr);
  GError* failure = nullptr;
  child->process = g_subprocess_launcher_spawnv(launcher, args.data(), &failure);
  g_object_unref(launcher);
  if (child->process == nullptr) {
    *error = child->name + " could not be started (" + (failure ? failure->message : "?") + ")";
    g_clear_error(&failure);
    child->exited = true;
    return false;
  }
  child->lines = g_data_input_stream_new(g_subprocess_get_stdout_pipe(child->process));
  child->cancel = g_cancellable_new();
  ReadNext(child);
  return true;
}

// Only one read may be pending on the stream, so the next is requested after OnLine has handled
// the last.
void Services::ReadNext(Child* child) {
  child->reading = true;
  g_data_input_stream_read_line_async(child->lines, G_PRIORITY_DEFAULT, child->cancel, OnLine,
                                      child);
}

void Services::OnLine(GObject* source, GAsyncResult* result, gpointer data) {
  GError* failure = nullptr;
  gsize length = 0;
  char* line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, &length,
                                                    &failure);
  g_clear_error(&failure);
  auto* child = static_cast<Child*>(data);
  child->reading = false;
  // Checked before owner is touched, since the Services object may be gone by the time a cancelled
  // read reports back.
  if (child->stopped) {  // Stop left it to us
    g_free(line);
    child->Free();
    return;
  }
  if (child->owner->stopping_) {  // no more lines, no more reports
    g_free(line);
    return;
  }
  // No line means the output ended or the read failed; both count as the end of the helper.
  if (line == nullptr) {
    child->owner->Ended(child);
    return;
  }
  child->owner->Line(child, line);
  g_free(line);
  child->owner->ReadNext(child);
}

// The camera's ready must match exactly, while the microphone's line only has to begin with it.
// The ready flags make a repeated line harmless: no second timer, microphone or report.
void Services::Line(Child* child, const std::string& line) {
  if (child == camera_) {
    if (line == "ready" && !child->ready) {
      child->ready = true;
      pipewire_timeout_ = g_timeout_add(kPipeWireGraceMs, OnPipeWireTimeout, this);
      StartMicrophone();
    } else if (line == "connected") {
      connected_ = true;
      listener_->PipeWireAvailable(true);
    } else if (line == "disconnected") {
      connected_ = false;
      listener_->PipeWireAvailable(false);
    }
  } else if (child == microphone_ && line.rfind("ready", 0) == 0 && !child->ready) {
    child->ready = true;
    if (!ready_reported_) {
      ready_reported_ = true;
      listener_->ServicesReady();
    }
  }
}

gboolean Services::OnPipeWireTimeout(gpointer data) {
  auto* self = static_cast<Services*>(data);
  // The source ends with this call, so its id is cleared to keep Stop from removing it again.
  self->pipewire_timeout_ = 0;
  if (!self->connected_) self->listener_->PipeWireAvailable(false);
  return G_SOURCE_REMOVE;
}

void Services::StartMicrophone() {
  microphone_ = new Child{this, "microphone_host"};
  std::vector<std::string> argv = {Program("ZELVO_MICROPHONE_HOST", "microphone_host"), "--count",
                                   std::to_string(cameras_)};
  // Installed, the driver image lies next to the programs; a build finds its own.
  const std::string driver = ProgramFolder() + "/zelvoa.so";
  if (g_file_test(driver.c_str(), G_FILE_TEST_EXISTS)) {
    argv.push_back("--driver");
    argv.push_back(driver);
  }
  std::string error;
  if (!Spawn(microphone_, argv, &error)) {
    listener_->ServicesFailed(error);
    ready_reported_ = true;
    listener_->ServicesReady();  // the camera works without the microphone
  }
}

// A helper that ends before its ready line must not block the start: the camera's end launches the
// microphone, and the microphone's end releases ServicesReady.
void Services::Ended(Child* child) {
  child->exited = true;
  const bool before_ready = !child->ready;
  listener_->ServicesFailed(child->name + (before_ready ? " stopped before it was ready"
                                                        : " stopped unexpectedly"));
  if (child == camera_ && before_ready) StartMicrophone();
  if (child == microphone_ && before_ready && !ready_reported_) {
    ready_reported_ = true;
    listener_->ServicesReady();
  }
}

// Can be called twice: afterwards the child pointers are null and the descriptor is -1, so the
// second call finds nothing to stop.
void Services::Stop() {
  stopping_ = true;
  if (pipewire_timeout_ != 0) g_source_remove(pipewire_timeout_);
  pipewire_timeout_ = 0;
  // The microphone first, then the camera: the reverse of the start.
  for (Child* child : {microphone_, camera_}) {
    if (child == nullptr) continue;
    // Ends the pending read. Its callback still arrives through the main loop, during the wait
    // below or later.
    if (child->cancel) g_cancellable_cancel(child->cancel);
    if (child->process != nullptr) {
      g_subprocess_send_signal(child->process, SIGTERM);
      bool done = false;
      g_subprocess_wait_async(
          child->process, nullptr,
          [](GObject*, GAsyncResult*, gpointer flag) { *static_cast<bool*>(flag) = true; }, &done);
      const gint64 deadline = g_get_monotonic_time() + kStopWaitUs;
      // The exit is reported through the main loop, so the loop has to be run here, for up to five
      // seconds.
      while (!done && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE),
          g_usleep(10000);
      // After a forced exit the wait has no limit: the pending callback writes to done on this
      // stack frame, so the function may not go on before it has run.
      if (!done) {
        g_subprocess_force_exit(child->process);
        while (!done) g_main_context_iteration(nullptr, TRUE);
      }
    }
    child->stopped = true;
    // With a read still pending, OnLine sees stopped and frees the child instead.
    if (!child->reading) child->Free();
  }
  microphone_ = camera_ = nullptr;
  if (lock_fd_ >= 0) close(lock_fd_);
  lock_fd_ = -1;
  stopping_ = false;
}

}  // namespace desktop
