#pragma once
// The programs the engine needs before it opens its cameras, started by the app in order: the
// PipeWire camera (the channels and the "Zelvo Camera" nodes), then the microphone host
// ("Zelvo Microphone"). Each runs as a child that dies with the app. When the systemd user unit
// already keeps them running (it holds the services lock), the app uses those instead.

#include <gio/gio.h>

#include <string>
#include <vector>

namespace desktop {

class ServicesListener {
 public:
  virtual ~ServicesListener() = default;
  virtual void ServicesReady() = 0;                 // the engine may open its cameras now
  virtual void ServicesFailed(const std::string& why) = 0;
  virtual void PipeWireAvailable(bool available) = 0;
};

class Services {
 public:
  explicit Services(ServicesListener* listener);
  ~Services();  // Stop.
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  void Start(int cameras);
  // SIGTERM to each child, then waits (at most a few seconds each) until it has exited.
  void Stop();

  // The folder holding the engine and the helper programs.
  static std::string ProgramFolder();

 private:
  struct Child;
  static void OnLine(GObject* source, GAsyncResult* result, gpointer data);
  static gboolean OnPipeWireTimeout(gpointer data);
  bool Spawn(Child* child, const std::vector<std::string>& argv, std::string* error);
  void ReadNext(Child* child);
  void Line(Child* child, const std::string& line);
  void Ended(Child* child);
  void StartMicrophone();

  ServicesListener* listener_;
  int cameras_ = 1;
  Child* camera_ = nullptr;
  Child* microphone_ = nullptr;
  int lock_fd_ = -1;
  guint pipewire_timeout_ = 0;
  bool connected_ = false;
  bool ready_reported_ = false;
  bool stopping_ = false;
};

}  // namespace desktop
