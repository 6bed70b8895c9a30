/*
 * Keeps a GTK window in step with one AppState. A ready report from the services starts the engine
 * host; engine events are then queued on an engine thread, Wake schedules a drain on the main
 * loop, Handle feeds each event to the state, and Refresh copies the state into the widgets.
 * Widget callbacks call the engine just while the host is running. The preview takes its own path:
 * a tick callback renders into the engine's surface and shows those pixels as a texture. The GTK
 * window owns the object, and closing it runs Shutdown before the widgets go.
 */
#include "tools/desktop_app/main_window.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/desktop_app/app_state.h"
#include "tools/desktop_app/engine_host.h"
#include "tools/desktop_app/passcode_store.h"
#include "tools/desktop_app/preview_pump.h"
#include "tools/desktop_app/services.h"
#include "tools/reference_host/engine_library.h"

namespace desktop {

namespace {

constexpr const char* kCss =
    ".notice { background: #fff3cd; color: #5c4400; padding: 8px; border-radius: 6px; }\n"
    ".headline { font-weight: bold; font-size: 110%; }\n"
    ".preview { background: #202124; }\n"
    ".reports { font-size: 90%; color: alpha(currentColor, 0.7); }\n";

class MainWindow : public ServicesListener {
 public:
  MainWindow(GtkApplication* app, const WindowOptions& options);
  ~MainWindow() override;

  void ServicesReady() override;
  void ServicesFailed(const std::string& why) override;
  void PipeWireAvailable(bool available) override;

 private:
  void Build(GtkApplication* app);
  void Refresh();
  void RefreshPhones();
  void RefreshSizes();
  void ShowPasscodePrompt();
  // The hidden this counts as argument 1, so the format string is argument 2 and the values to
  // check start at 3.
  void Log(const char* format, ...) G_GNUC_PRINTF(2, 3);
  void Handle(const EngineEvent& e);
  bool PreviewTick();
  void Shutdown();

  static void Wake(void* self);
  static gboolean DrainOnMainLoop(gpointer self);
  static gboolean OnTick(GtkWidget*, GdkFrameClock*, gpointer self);

  WindowOptions options_;
  AppState state_;
  PasscodeStore passcodes_;
  // Declared before host_ and pump_, which are built on it, so that it is destroyed after both of
  // them. The same order keeps passcodes_ alive longer than the host that was given its address.
  EngineLibrary engine_;
  std::unique_ptr<EngineHost> host_;
  std::unique_ptr<PreviewPump> pump_;
  Services services_;
  bool engine_loaded_ = false;
  // Setting a drop-down from code emits the same signal as a click by the user. RefreshSizes
  // raises this flag around its changes, and the size callback returns early while it is up.
  bool updating_ = false;  // widgets changed by us, not by the user
  bool preview_logged_ = false;
  bool stopped_ = false;
  // The labels now in the list box. RefreshPhones compares against them, so that the frequent
  // calls to Refresh rebuild the rows only when a text has changed.
  std::vector<std::string> shown_rows_;
  std::vector<std::string> shown_sizes_;

  // These pointers are borrowed: the widget tree owns the widgets. Two of them return to null by
  // themselves, picture_ through a weak pointer and passcode_window_ in the prompt's destroy
  // callback. camera_choice_ stays null with a single camera.
  GtkWidget* window_ = nullptr;
  GtkWidget* notice_ = nullptr;
  GtkWidget* camera_choice_ = nullptr;
  GtkWidget* phones_ = nullptr;
  GtkWidget* headline_ = nullptr;
  GtkWidget* advice_ = nullptr;
  GtkWidget* sizes_ = nullptr;
  GtkStringList* size_model_ = nullptr;
  GtkWidget* pause_ = nullptr;
  GtkWidget* reports_ = nullptr;
  GtkWidget* picture_ = nullptr;
  GtkWidget* passcode_window_ = nullptr;
  guint tick_ = 0;
};

// Build comes first because Refresh and the listener calls write to its widgets. An engine that
// fails to load still leaves a working window, which shows the error; host_ and pump_ then stay
// null, so the code below tests them before use.
MainWindow::MainWindow(GtkApplication* app, const WindowOptions& options)
    : options_(options), state_(options.cameras), services_(this) {
  Build(app);
  std::string error;
  const std::string path =
      options_.engine_path.empty() ? Services::ProgramFolder() + "/libengine.so" : options_.engine_path;
  engine_loaded_ = engine_.Load(path, &error);
  if (!engine_loaded_) {
    state_.EngineFailed(error);
    Log("engine-failed %s", error.c_str());
  } else {
    // Host and pump must exist before services_.Start, which can call ServicesReady before it
    // returns, and that call starts the host.
    host_ = std::make_unique<EngineHost>(engine_, &passcodes_, &MainWindow::Wake, this);
    pump_ = std::make_unique<PreviewPump>(engine_);
    // Set before Start, so that a failure or a ready report made from inside Start is not
    // overwritten by the starting state.
    state_.ServicesStarting();
    services_.Start(state_.cameras());
  }
  Refresh();
}

MainWindow::~MainWindow() { Shutdown(); }

// Closing the window: engine first (it lets go of the channels and the microphone), then the
// services (nodes withdrawn, channels removed), so nothing is left behind.
void MainWindow::Shutdown() {
  // Reached from the window's close and again from the destructor; the second call returns here.
  if (stopped_) return;
  stopped_ = true;
  if (tick_ != 0 && picture_ != nullptr) gtk_widget_remove_tick_callback(picture_, tick_);
  tick_ = 0;
  // The shown texture points into the engine's surface, which Stop destroys.
  if (picture_ != nullptr) gtk_picture_set_paintable(GTK_PICTURE(picture_), nullptr);
  // Null when the engine did not load. The services are stopped in either case.
  if (host_) host_->Stop();
  services_.Stop();
  Log("stopped");
}

// One line for each call, flushed at once: stdout is block-buffered when it is a pipe, and a
// reading program would otherwise wait for its lines.
void MainWindow::Log(const char* format, ...) {
  if (!options_.log) return;
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::putchar('\n');
  std::fflush(stdout);
}

void MainWindow::ServicesReady() {
  Log("services-ready");
  // The engine starts here, once the services have reported, and not in the constructor. A
  // repeated report while the host runs changes nothing.
  if (!host_ || host_->running()) return;
  host_->Start(state_.cameras());
  // The camera may have been switched in the drop-down before the engine ran. That callback then
  // changed just the state, so the choice is passed on now.
  engine_.ESetActiveIdx(state_.shown());
  Refresh();
}

// A failure only changes what the window says. It does not stop the engine, since one helper can
// fail while the other still works.
void MainWindow::ServicesFailed(const std::string& why) {
  Log("services-failed %s", why.c_str());
  state_.ServicesFailed(why);
  Refresh();
}

void MainWindow::PipeWireAvailable(bool available) {
  Log("pipewire %d", available ? 1 : 0);
  state_.PipeWireAvailable(available);
  Refresh();
}

// g_idle_add_full may be called from any thread, and its callback runs on the main loop, where GTK
// calls are allowed. Default priority places the drain ahead of GTK's redraws, so a busy preview
// does not hold events back. Several wakes can be pending together; a later one may find the queue
// empty and then merely refreshes.
void MainWindow::Wake(void* self) {
  // Engine thread: hand the queue to the main loop, never wait for it.
  g_idle_add_full(G_PRIORITY_DEFAULT, &MainWindow::DrainOnMainLoop, self, nullptr);
}

gboolean MainWindow::DrainOnMainLoop(gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  if (!self->host_) return G_SOURCE_REMOVE;
  // The whole batch goes into the state first and the widgets are refreshed once after it, not
  // once for each event.
  for (const EngineEvent& e : self->host_->Drain()) self->Handle(e);
  self->Refresh();
  return G_SOURCE_REMOVE;
}

// The event's fields a, b, text and text2 are shared by all kinds, and their meaning depends on
// kind: b is a yes/no value for a phone or passcode event, but one of the two dimensions for a
// video size. Each case has to unpack them in the order its state method expects. Reports are
// passed on without a log line.
void MainWindow::Handle(const EngineEvent& e) {
  switch (e.kind) {
    case EngineEvent::kStatus:
      Log("status %d %d", e.camera, e.a);
      state_.OnStatus(e.camera, e.a);
      break;
    case EngineEvent::kPhone:
      Log("phone %d %d %s \"%s\" %d", e.camera, e.a, e.text.c_str(), e.text2.c_str(), e.b);
      state_.OnPhoneEntry(e.camera, e.a, e.text, e.text2, e.b != 0);
      break;
    case EngineEvent::kFormats:
      Log("sizes %d \"%s\"", e.camera, e.text.c_str());
      state_.OnFormatList(e.camera, e.text);
      break;
    case EngineEvent::kVideoSize:
      Log("video-size %d %d %d", e.camera, e.a, e.b);
      state_.OnVideoSize(e.camera, e.a, e.b);
      break;
    case EngineEvent::kReport:
      state_.OnReport(e.camera, e.text, e.text2);
      break;
    case EngineEvent::kPasscode:
      Log("passcode-needed %d \"%s\" %d", e.camera, e.text2.c_str(), e.b);
      state_.OnPasscodeNeeded(e.camera, e.text, e.text2, e.b != 0);
      // The prompt reads its text from the state, so the state has to take the event first.
      ShowPasscodePrompt();
      break;
  }
}

// Creates the widgets once; their changing contents come later from Refresh. The callbacks are
// lambdas without captures, turned into plain function pointers by the leading plus sign, and they
// receive this as their data argument.
void MainWindow::Build(GtkApplication* app) {
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kCss, -1);
  gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(css),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The display holds its own reference to the provider, so ours can go.
  g_object_unref(css);

  window_ = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window_), "Zelvo Webcam");
  gtk_window_set_icon_name(GTK_WINDOW(window_), "zelvo-webcam");
  gtk_window_set_default_size(GTK_WINDOW(window_), 1000, 600);

  GtkWidget* paned = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_window_set_child(GTK_WINDOW(window_), paned);

  GtkWidget* side = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_widget_set_size_request(side, 300, -1);
  gtk_widget_set_margin_start(side, 12);
  gtk_widget_set_margin_end(side, 12);
  gtk_widget_set_margin_top(side, 12);
  gtk_widget_set_margin_bottom(side, 12);
  gtk_box_append(GTK_BOX(paned), side);

  notice_ = gtk_label_new("");
  gtk_label_set_wrap(GTK_LABEL(notice_), TRUE);
  gtk_label_set_xalign(GTK_LABEL(notice_), 0);
  gtk_label_set_max_width_chars(GTK_LABEL(notice_), 36);
  gtk_widget_add_css_class(notice_, "notice");
  gtk_box_append(GTK_BOX(side), notice_);

  // With one camera there is nothing to choose, and the drop-down is not created.
  if (state_.cameras() > 1) {
    std::vector<std::string> names;
    std::vector<const char*> items;
    for (int i = 0; i < state_.cameras(); ++i) names.push_back(CameraName(i));
    // Pointers are taken only after names is complete: a push_back that reallocates would move the
    // strings and leave earlier pointers dangling. The drop-down copies the strings, so both
    // vectors may end with this block.
    for (const std::string& n : names) items.push_back(n.c_str());
    items.push_back(nullptr);
    camera_choice_ = gtk_drop_down_new_from_strings(items.data());
    g_signal_connect(camera_choice_, "notify::selected",
                     G_CALLBACK(+[](GObject* o, GParamSpec*, gpointer data) {
                       auto* self = static_cast<MainWindow*>(data);
                       const int camera = gtk_drop_down_get_selected(GTK_DROP_DOWN(o));
                       // False from Show ends the callback, so the engine call and the refresh
                       // happen only for a switch that the state accepted.
                       if (!self->state_.Show(camera)) return;
                       if (self->host_ && self->host_->running()) self->engine_.ESetActiveIdx(camera);
                       self->Refresh();
                     }),
                     this);
    gtk_box_append(GTK_BOX(side), camera_choice_);
  }

  GtkWidget* heading = gtk_label_new("Phones");
  gtk_widget_add_css_class(heading, "headline");
  gtk_label_set_xalign(GTK_LABEL(heading), 0);
  gtk_box_append(GTK_BOX(side), heading);

  phones_ = gtk_list_box_new();
  // Rows are clicked, not selected. The phone in use is marked by a dot in its label, which comes
  // from the state and so also follows changes that did not start with a click.
  gtk_list_box_set_selection_mode(GTK_LIST_BOX(phones_), GTK_SELECTION_NONE);
  gtk_list_box_set_activate_on_single_click(GTK_LIST_BOX(phones_), TRUE);
  gtk_widget_add_css_class(phones_, "boxed-list");
  g_signal_connect(phones_, "row-activated",
                   G_CALLBACK(+[](GtkListBox*, GtkListBoxRow* row, gpointer data) {
                     auto* self = static_cast<MainWindow*>(data);
                     // The row index works as an index into the state's phone list because
                     // RefreshPhones adds one row for each phone, in the same order.
                     auto id = self->state_.SelectPhone(gtk_list_box_row_get_index(row));
                     if (!id || !self->host_ || !self->host_->running()) return;
                     self->Log("select %d %s", self->state_.shown(), id->c_str());
                     self->engine_.ESelectPhone(self->state_.shown(), id->c_str());
                     self->Refresh();
                   }),
                   this);
  gtk_box_append(GTK_BOX(side), phones_);

  headline_ = gtk_label_new("");
  gtk_label_set_wrap(GTK_LABEL(headline_), TRUE);
  gtk_label_set_xalign(GTK_LABEL(headline_), 0);
  gtk_label_set_max_width_chars(GTK_LABEL(headline_), 36);
  gtk_widget_add_css_class(headline_, "headline");
  gtk_box_append(GTK_BOX(side), headline_);
  advice_ = gtk_label_new("");
  gtk_label_set_wrap(GTK_LABEL(advice_), TRUE);
  gtk_label_set_xalign(GTK_LABEL(advice_), 0);
  gtk_label_set_max_width_chars(GTK_LABEL(advice_), 36);
  gtk_box_append(GTK_BOX(side), advice_);

  GtkWidget* size_label = gtk_label_new("Capture size");
  gtk_label_set_xalign(GTK_LABEL(size_label), 0);
  gtk_box_append(GTK_BOX(side), size_label);
  size_model_ = gtk_string_list_new(nullptr);
  gtk_string_list_append(size_model_, "Automatic");
  // The drop-down takes over the reference to the model, so size_model_ is a borrowed pointer that
  // is valid as long as sizes_ is. The signal is connected after the first entry is in place, so
  // creating the list triggers no callback.
  sizes_ = gtk_drop_down_new(G_LIST_MODEL(size_model_), nullptr);  // takes the model
  g_signal_connect(sizes_, "notify::selected",
                   G_CALLBACK(+[](GObject* o, GParamSpec*, gpointer data) {
                     auto* self = static_cast<MainWindow*>(data);
                     // A change made by RefreshSizes only mirrors the state. Treating it as a
                     // choice would send a format to the engine that nobody picked.
                     if (self->updating_) return;
                     auto index = self->state_.ChooseSize(gtk_drop_down_get_selected(GTK_DROP_DOWN(o)));
                     // ChooseSize returns the index to send, or nothing when there is nothing to
                     // send.
                     if (!index || !self->host_ || !self->host_->running()) return;
                     self->Log("size %d %d", self->state_.shown(), *index);
                     self->host_->SetFormatChoice(self->state_.shown(), *index);
                     self->engine_.ESetVideoFormat(self->state_.shown(), *index);
                   }),
                   this);
  gtk_box_append(GTK_BOX(side), sizes_);

  pause_ = gtk_toggle_button_new_with_label("Pause camera");
  gtk_widget_set_tooltip_text(pause_, "Other apps see a still picture while the camera is paused");
  g_signal_connect(pause_, "toggled", G_CALLBACK(+[](GtkToggleButton* b, gpointer data) {
                     auto* self = static_cast<MainWindow*>(data);
                     const bool paused = gtk_toggle_button_get_active(b);
                     gtk_button_set_label(GTK_BUTTON(b), paused ? "Resume camera" : "Pause camera");
                     self->Log("pause %d", paused ? 1 : 0);
                     if (self->host_ && self->host_->running()) self->engine_.ESetBlank(paused ? 1 : 0);
                   }),
                   this);
  gtk_box_append(GTK_BOX(side), pause_);

  GtkWidget* again = gtk_button_new_with_label("Look for phones again");
  g_signal_connect(again, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                     auto* self = static_cast<MainWindow*>(data);
                     if (self->host_ && self->host_->running()) self->engine_.ERefresh();
                   }),
                   this);
  gtk_box_append(GTK_BOX(side), again);

  reports_ = gtk_label_new("");
  gtk_label_set_wrap(GTK_LABEL(reports_), TRUE);
  gtk_label_set_xalign(GTK_LABEL(reports_), 0);
  gtk_widget_add_css_class(reports_, "reports");
  gtk_box_append(GTK_BOX(side), reports_);

  picture_ = gtk_picture_new();
  // Frames are sized in device pixels. At scale factor 2 a frame is twice as wide as the widget's
  // own units, and without shrinking the picture would ask for that size as its minimum and push
  // the window larger.
  gtk_picture_set_can_shrink(GTK_PICTURE(picture_), TRUE);
  // Contain centres the picture and keeps its aspect, which is the layout the tap calculation
  // below assumes.
  gtk_picture_set_content_fit(GTK_PICTURE(picture_), GTK_CONTENT_FIT_CONTAIN);
  gtk_widget_set_hexpand(picture_, TRUE);
  gtk_widget_set_vexpand(picture_, TRUE);
  gtk_widget_add_css_class(picture_, "preview");
  gtk_box_append(GTK_BOX(paned), picture_);
  // Sets picture_ to null when the widget is finalized, so that Shutdown, if it runs from the
  // destructor, can tell that there is no picture left to touch.
  g_object_add_weak_pointer(G_OBJECT(picture_), reinterpret_cast<gpointer*>(&picture_));
  // Ticks begin before the engine has loaded; PreviewTick returns early until the host runs.
  tick_ = gtk_widget_add_tick_callback(picture_, &MainWindow::OnTick, this, nullptr);

  // Tap to focus: the point in the picture, 0..1 from the top left.
  GtkGesture* click = gtk_gesture_click_new();
  g_signal_connect(click, "pressed",
                   G_CALLBACK(+[](GtkGestureClick*, int, double x, double y, gpointer data) {
                     auto* self = static_cast<MainWindow*>(data);
                     const auto video = self->state_.video_size(self->state_.shown());
                     Size area;
                     area.width = gtk_widget_get_width(self->picture_);
                     area.height = gtk_widget_get_height(self->picture_);
                     Size size;
                     size.width = video.first;
                     size.height = video.second;
                     // Example: a widget of 800 x 600 and a video of 1920 x 1080 give a picture of
                     // 800 x 450 with bars of 75 above and below. A tap at y = 300 becomes (300 -
                     // 75) / 450 = 0.5; one at y = 50 gives about -0.06, lies in the bar and is
                     // dropped. The scale factor is left out here because it cancels in the
                     // fraction.
                     const Size shown = FitInside(area, size);
                     if (shown.width <= 0 || shown.height <= 0) return;
                     const double fx = (x - (area.width - shown.width) / 2.0) / shown.width;
                     const double fy = (y - (area.height - shown.height) / 2.0) / shown.height;
                     if (fx < 0 || fx > 1 || fy < 0 || fy > 1) return;
                     self->Log("focus %d %.3f %.3f", self->state_.shown(), fx, fy);
                     if (self->host_ && self->host_->running())
                       self->engine_.EFocus(self->state_.shown(), static_cast<float>(fx),
                                            static_cast<float>(fy), 1);
                   }),
                   this);
  // The widget takes ownership of the gesture, so there is no unref.
  gtk_widget_add_controller(picture_, GTK_EVENT_CONTROLLER(click));

  // Runs while the widgets still exist, so Shutdown can remove the tick and clear the picture.
  // Returning FALSE lets GTK go on and destroy the window.
  g_signal_connect(window_, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer data) -> gboolean {
                     static_cast<MainWindow*>(data)->Shutdown();
                     return FALSE;  // and close
                   }),
                   this);
  // Ties this object's life to the window: GTK calls the deleter when the window is finalized. No
  // other code may delete it.
  g_object_set_data_full(G_OBJECT(window_), "zelvo-main-window", this,
                         [](gpointer p) { delete static_cast<MainWindow*>(p); });
  gtk_window_present(GTK_WINDOW(window_));
}

gboolean MainWindow::OnTick(GtkWidget*, GdkFrameClock*, gpointer data) {
  static_cast<MainWindow*>(data)->PreviewTick();
  // Continue even when no frame was drawn: returning REMOVE would end the preview for good after
  // the first tick without a surface.
  return G_SOURCE_CONTINUE;
}

// Renders one frame at the size it will cover on screen. Widget sizes are multiplied by the scale
// factor to get device pixels: 800 x 500 at scale 2 is an area of 1600 x 1000, where a 1920 x 1080
// video fits as 1600 x 900.
bool MainWindow::PreviewTick() {
  if (!pump_ || !host_ || !host_->running()) return false;
  const int scale = gtk_widget_get_scale_factor(picture_);
  const auto video = state_.video_size(state_.shown());
  const Size area{gtk_widget_get_width(picture_) * scale, gtk_widget_get_height(picture_) * scale};
  const Size size = FitInside(area, {video.first, video.second});
  // The texture points into the engine's surface: let go of it before the surface can change.
  if (pump_->Resizes(size)) gtk_picture_set_paintable(GTK_PICTURE(picture_), nullptr);
  PreviewPump::Frame frame;
  // On false an earlier surface may be gone, so the texture that points into it must not stay in
  // the picture.
  if (!pump_->Step(size, &frame)) {
    gtk_picture_set_paintable(GTK_PICTURE(picture_), nullptr);
    return false;
  }
  // The bytes object only points at the engine's pixels and copies nothing. The cast to size_t
  // comes before the multiplication, so the product is not computed as int.
  GBytes* bytes = g_bytes_new_static(frame.pixels, size_t(frame.stride) * frame.height);
  GdkTexture* texture = gdk_memory_texture_new(frame.width, frame.height,
                                               GDK_MEMORY_B8G8R8A8_PREMULTIPLIED, bytes, frame.stride);
  // The texture keeps its own reference to the bytes, and the picture does the same with the
  // texture below, so the local references are dropped right away.
  g_bytes_unref(bytes);
  gtk_picture_set_paintable(GTK_PICTURE(picture_), GDK_PAINTABLE(texture));
  g_object_unref(texture);
  // Logged once, and only when the video size is known: until then FitInside returns the whole
  // area, and the logged size would be that of the widget.
  if (!preview_logged_ && video.first > 0) {
    preview_logged_ = true;
    Log("preview %dx%d", frame.width, frame.height);
  }
  return true;
}

void MainWindow::RefreshPhones() {
  const std::vector<PhoneRow>& rows = state_.phones(state_.shown());
  std::vector<std::string> labels;
  // The dot is part of the label, so a change of the active phone alone makes the lists differ and
  // rebuilds the rows.
  for (const PhoneRow& r : rows) labels.push_back((r.active ? "\u25CF " : "") + r.Label());
  if (labels == shown_rows_) return;
  shown_rows_ = labels;
  while (GtkWidget* child = gtk_widget_get_first_child(phones_))
    gtk_list_box_remove(GTK_LIST_BOX(phones_), child);
  for (const std::string& l : labels) {
    GtkWidget* label = gtk_label_new(l.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_widget_set_margin_top(label, 6);
    gtk_widget_set_margin_bottom(label, 6);
    gtk_widget_set_margin_start(label, 6);
    // The list box wraps each label in a row of its own, so a row's index equals the label's
    // position here.
    gtk_list_box_append(GTK_LIST_BOX(phones_), label);
  }
  if (labels.empty()) {
    GtkWidget* none = gtk_label_new("No phone found yet");
    gtk_widget_set_sensitive(none, FALSE);
    gtk_list_box_set_placeholder(GTK_LIST_BOX(phones_), none);
  }
}

// Brings the drop-down in line with the state of the shown camera. While that camera has no sizes,
// the entries already there are kept.
void MainWindow::RefreshSizes() {
  const std::vector<std::string>& sizes = state_.sizes(state_.shown());
  if (sizes != shown_sizes_ && !sizes.empty()) {
    shown_sizes_ = sizes;
    updating_ = true;
    std::vector<const char*> items;
    for (const std::string& s : sizes) items.push_back(s.c_str());
    items.push_back(nullptr);
    // Replaces all entries in one call, which copies the strings. It can move the selection and so
    // emit the signal that updating_ blocks.
    gtk_string_list_splice(size_model_, 0, g_list_model_get_n_items(G_LIST_MODEL(size_model_)),
                           items.data());
    updating_ = false;
  }
  updating_ = true;
  // Done on each call, even with an unchanged list, since another camera with the same sizes can
  // have a different choice.
  gtk_drop_down_set_selected(GTK_DROP_DOWN(sizes_), state_.size_choice(state_.shown()));
  updating_ = false;
}

// Rewrites the changing widgets from the state without asking what changed, so a caller just
// updates the state and then calls this. It must run on the main loop.
void MainWindow::Refresh() {
  const Message notice = state_.Notice();
  gtk_label_set_text(GTK_LABEL(notice_),
                     (notice.headline + (notice.advice.empty() ? "" : "\n" + notice.advice)).c_str());
  // Hidden when there is no notice, as the coloured box with its padding would otherwise show up
  // empty.
  gtk_widget_set_visible(notice_, !notice.headline.empty());
  const Message status = state_.Status();
  gtk_label_set_text(GTK_LABEL(headline_), status.headline.c_str());
  gtk_label_set_text(GTK_LABEL(advice_), status.advice.c_str());
  gtk_widget_set_visible(advice_, !status.advice.empty());
  RefreshPhones();
  RefreshSizes();
  std::string reports;
  for (const auto& [what, value] : state_.reports(state_.shown()))
    reports += (reports.empty() ? "" : "\n") + what + ": " + value;
  gtk_label_set_text(GTK_LABEL(reports_), reports.c_str());
  gtk_widget_set_visible(reports_, !reports.empty());
}

// Opens at most one prompt: with one already open, the call returns and leaves it as it is.
void MainWindow::ShowPasscodePrompt() {
  const auto& prompt = state_.passcode_prompt();
  if (!prompt || passcode_window_ != nullptr) return;
  passcode_window_ = gtk_window_new();
  gtk_window_set_title(GTK_WINDOW(passcode_window_), "Passcode");
  gtk_window_set_transient_for(GTK_WINDOW(passcode_window_), GTK_WINDOW(window_));
  gtk_window_set_modal(GTK_WINDOW(passcode_window_), TRUE);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_widget_set_margin_start(box, 16);
  gtk_widget_set_margin_end(box, 16);
  gtk_widget_set_margin_top(box, 16);
  gtk_widget_set_margin_bottom(box, 16);
  gtk_window_set_child(GTK_WINDOW(passcode_window_), box);
  const std::string text =
      (prompt->after_wrong ? "That passcode did not work. " : std::string()) + "\"" +
      prompt->phone_name + "\" asks for a passcode.\nEnter the passcode shown in the Zelvo app on the phone.";
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_wrap(GTK_LABEL(label), TRUE);
  gtk_box_append(GTK_BOX(box), label);
  GtkWidget* entry = gtk_password_entry_new();
  gtk_box_append(GTK_BOX(box), entry);
  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_halign(buttons, GTK_ALIGN_END);
  GtkWidget* cancel = gtk_button_new_with_label("Cancel");
  GtkWidget* ok = gtk_button_new_with_label("Connect");
  gtk_box_append(GTK_BOX(buttons), cancel);
  gtk_box_append(GTK_BOX(buttons), ok);
  gtk_box_append(GTK_BOX(box), buttons);
  // Lets the button's callback find the text field. The field itself carries no such entry, which
  // is how submit tells its two callers apart.
  g_object_set_data(G_OBJECT(ok), "entry", entry);

  // Serves both the Connect button and Enter in the field; widget is whichever of them sent the
  // signal.
  auto submit = +[](GtkWidget* widget, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    auto* entry = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(widget), "entry"));
    if (entry == nullptr) entry = widget;
    const std::string passcode = gtk_editable_get_text(GTK_EDITABLE(entry));
    auto id = self->state_.SubmitPasscode(passcode);
    // Without an id the window stays open and the text can be corrected.
    if (!id) return;
    if (self->host_ && self->host_->running()) {
      const uint64_t hash =
          self->engine_.ESetPasscode(reinterpret_cast<const uint8_t*>(id->data()), passcode.c_str());
      // The store gets the hash the engine computed, not the passcode, and the log line names
      // neither.
      self->passcodes_.Remember(*id, hash);
      self->Log("passcode-entered");
    }
    gtk_window_destroy(GTK_WINDOW(self->passcode_window_));
  };
  g_signal_connect(ok, "clicked", G_CALLBACK(submit), this);
  g_signal_connect(entry, "activate", G_CALLBACK(submit), this);
  g_signal_connect(cancel, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                     auto* self = static_cast<MainWindow*>(data);
                     self->state_.CancelPasscode();
                     gtk_window_destroy(GTK_WINDOW(self->passcode_window_));
                   }),
                   this);
  // Connect, Cancel and the window's own close button all end here. Clearing the pointer is what
  // allows the next prompt to open.
  g_signal_connect(passcode_window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<MainWindow*>(data);
                     self->passcode_window_ = nullptr;
                     self->state_.CancelPasscode();
                     self->Refresh();
                   }),
                   this);
  gtk_window_present(GTK_WINDOW(passcode_window_));
}

}  // namespace

void OpenMainWindow(GtkApplication* app, const WindowOptions& options) {
  new MainWindow(app, options);  // owned by its window
}

}  // namespace desktop
