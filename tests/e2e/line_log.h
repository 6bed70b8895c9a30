#pragma once
// Lines of text that arrive from another thread (a child's stdout, engine callbacks), and waits
// for a line that matches, with a deadline. A cursor lets a test wait for events in order.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

using LinePredicate = std::function<bool(const std::string&)>;

class LineLog {
 public:
  void Append(const std::string& line);
  // Marks that no more lines will come (the child exited); waits stop early.
  void Close();

  // Waits for the first line at index >= *cursor that matches; on success *cursor moves past
  // it. nullopt after the timeout or once closed with no match.
  std::optional<std::string> Wait(const LinePredicate& match, std::chrono::milliseconds timeout,
                                  size_t* cursor);
  std::vector<std::string> Lines() const;
  std::string Dump() const;  // all lines, for failure messages

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool closed_ = false;
};

// "word key=value ..." helpers.
bool StartsWith(const std::string& line, const std::string& word);
// Value of key=VALUE (up to the next space), or "" when absent.
std::string Field(const std::string& line, const std::string& key);
// A line that starts with `word` and has every given key=value.
LinePredicate Event(const std::string& word,
                    std::vector<std::pair<std::string, std::string>> fields = {});

}  // namespace e2e
