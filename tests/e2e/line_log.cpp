/*
 * Keeps lines under one mutex and wakes waiting threads when a line is added or the log closes.
 * Each waiter scans from its own cursor, so several can read the same log independently. The free
 * functions split a line into its first word and its fields, and Event joins them into a predicate
 * for Wait.
 */
#include "tests/e2e/line_log.h"

namespace e2e {

void LineLog::Append(const std::string& line) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  changed_.notify_all();
}

void LineLog::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

std::optional<std::string> LineLog::Wait(const LinePredicate& match,
                                         std::chrono::milliseconds timeout, size_t* cursor) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  // Works on a local index, so a failed wait leaves *cursor unchanged.
  size_t i = *cursor;
  for (;;) {
    for (; i < lines_.size(); ++i) {
      if (match(lines_[i])) {
        *cursor = i + 1;
        return lines_[i];
      }
    }
    // Checked after the scan, so lines added before Close can still match.
    if (closed_) return std::nullopt;
    // A line that arrived just as the time ran out still gets one more scan.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && i == lines_.size())
      return std::nullopt;
  }
}

std::vector<std::string> LineLog::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::string LineLog::Dump() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out;
  // The tail is what matters when a wait fails; frame lines can be many.
  size_t first = lines_.size() > 200 ? lines_.size() - 200 : 0;
  for (size_t i = first; i < lines_.size(); ++i) out += "    " + lines_[i] + "\n";
  return out;
}

bool StartsWith(const std::string& line, const std::string& word) {
  // The whole first word must match: "focus" does not accept "focus-distance n=3".
  return line.compare(0, word.size(), word) == 0 &&
         (line.size() == word.size() || line[word.size()] == ' ');
}

std::string Field(const std::string& line, const std::string& key) {
  // The leading space keeps key "d" from matching inside "id=5".
  std::string needle = " " + key + "=";
  size_t at = line.find(needle);
  if (at == std::string::npos) return "";
  at += needle.size();
  size_t end = line.find(' ', at);
  return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

LinePredicate Event(const std::string& word,
                    std::vector<std::pair<std::string, std::string>> fields) {
  // Captures copies, because the predicate can outlive the arguments; values are compared as text.
  return [word, fields](const std::string& line) {
    if (!StartsWith(line, word)) return false;
    for (const auto& [k, v] : fields)
      if (Field(line, k) != v) return false;
    return true;
  };
}

}  // namespace e2e
