/*
 * Registers one service with the avahi daemon and keeps it registered while it is wanted. Start
 * creates the client; when avahi reports through OnClient that the daemon is running, AddService
 * fills and commits an entry group, and OnGroup prints how that ended. Withdraw and Publish come
 * from other threads, so they take the poll lock before touching the state that the callbacks
 * share.
 */
#include "tools/phone_simulator/dnssd_publisher.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

namespace sim {
namespace {
constexpr char kServiceType[] = "_zelvowebcam._tcp";
constexpr size_t kMaxLabel = 63;
}  // namespace

std::string DnssdInstanceName(const PhoneIdBytes& id, const std::string& name) {
  std::string label = PhoneIdHex(id) + "." + name;
  if (label.size() <= kMaxLabel) return label;
  // Byte 63 is the first one dropped. If a two-byte character fills bytes 62 and 63, label[63] is
  // a continuation byte, so cut steps back to 62 and the whole character goes.
  size_t cut = kMaxLabel;
  // Never split a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(label[cut]) & 0xC0) == 0x80) --cut;
  return label.substr(0, cut);
}

// Everything below runs on avahi's poll thread or under its lock.
struct DnssdPublisher::State {
  std::string name;
  uint16_t port = 0;
  LinePrinter* printer = nullptr;
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;
  bool wanted = true;  // publish whenever the daemon runs

  void AddService() {
    // Returning here loses nothing while the client is not running yet: OnClient calls again once
    // it is.
    if (!wanted || client == nullptr || avahi_client_get_state(client) != AVAHI_CLIENT_S_RUNNING)
      return;
    if (group == nullptr) group = avahi_entry_group_new(client, OnGroup, this);
    if (group == nullptr) {
      printer->Print("dnssd error problem=\"%s\"", avahi_strerror(avahi_client_errno(client)));
      return;
    }
    // A group that already holds the service is left alone, so a second Publish does nothing.
    // After a reset the same group is empty and gets filled again.
    if (!avahi_entry_group_is_empty(group)) return;
    int r = avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                          AvahiPublishFlags(0), name.c_str(), kServiceType,
                                          nullptr, nullptr, port, nullptr);
    if (r >= 0) r = avahi_entry_group_commit(group);
    if (r < 0) printer->Print("dnssd error problem=\"%s\"", avahi_strerror(r));
  }

  static void OnGroup(AvahiEntryGroup*, AvahiEntryGroupState s, void* userdata) {
    auto* self = static_cast<State*>(userdata);
    if (s == AVAHI_ENTRY_GROUP_ESTABLISHED) {
      self->printer->Print("dnssd published name=\"%s\" port=%u", self->name.c_str(), self->port);
    } else if (s == AVAHI_ENTRY_GROUP_COLLISION || s == AVAHI_ENTRY_GROUP_FAILURE) {
      self->printer->Print("dnssd error problem=\"%s\"",
                           s == AVAHI_ENTRY_GROUP_COLLISION ? "name collision" : "group failure");
    }
  }

  static void OnClient(AvahiClient* c, AvahiClientState s, void* userdata) {
    auto* self = static_cast<State*>(userdata);
    self->client = c;  // also during avahi_client_new, before it has returned
    if (s == AVAHI_CLIENT_S_RUNNING) {
      self->AddService();
    } else if (s == AVAHI_CLIENT_FAILURE) {
      self->printer->Print("dnssd error problem=\"%s\"", avahi_strerror(avahi_client_errno(c)));
    } else if (s == AVAHI_CLIENT_S_COLLISION || s == AVAHI_CLIENT_S_REGISTERING) {
      // The daemon is settling its host name. Emptying the group lets AddService register the
      // service afresh when the running state returns.
      if (self->group != nullptr) avahi_entry_group_reset(self->group);
    }
  }
};

DnssdPublisher::DnssdPublisher(std::string instance_name, uint16_t port, LinePrinter* printer)
    : state_(new State) {
  state_->name = std::move(instance_name);
  state_->port = port;
  state_->printer = printer;
}

DnssdPublisher::~DnssdPublisher() {
  // With the poll thread stopped no callback can run during the teardown. The client goes before
  // the poll it is attached to, and the state last, because the callbacks use it.
  if (state_->poll != nullptr) avahi_threaded_poll_stop(state_->poll);
  if (state_->client != nullptr) avahi_client_free(state_->client);  // frees the group too
  if (state_->poll != nullptr) avahi_threaded_poll_free(state_->poll);
  delete state_;
}

bool DnssdPublisher::Start(std::string* error) {
  state_->poll = avahi_threaded_poll_new();
  if (state_->poll == nullptr) return *error = "cannot create the avahi poll", false;
  int e = 0;
  AvahiClient* c = avahi_client_new(avahi_threaded_poll_get(state_->poll), AvahiClientFlags(0),
                                    State::OnClient, state_, &e);
  if (c == nullptr) return *error = std::string("avahi: ") + avahi_strerror(e), false;
  state_->client = c;
  // The thread starts last; until then callbacks run on the calling thread, inside
  // avahi_client_new, and need no lock.
  if (avahi_threaded_poll_start(state_->poll) < 0) return *error = "cannot start avahi", false;
  return true;
}

void DnssdPublisher::Withdraw() {
  avahi_threaded_poll_lock(state_->poll);
  // Resetting the group alone would not last: the next running state would make OnClient publish
  // again.
  state_->wanted = false;
  if (state_->group != nullptr) avahi_entry_group_reset(state_->group);
  avahi_threaded_poll_unlock(state_->poll);
  state_->printer->Print("dnssd withdrawn");
}

void DnssdPublisher::Publish() {
  avahi_threaded_poll_lock(state_->poll);
  state_->wanted = true;
  state_->AddService();
  avahi_threaded_poll_unlock(state_->poll);
}

}  // namespace sim
