#pragma once

// Whether a desktop client window's web process has stopped answering long enough to ask the
// person whether to wait or reload. The window asks the process a trivial question (a probe) at
// a steady pace; silence is counted from the first probe not answered. A page showing a script
// dialog waits for the person, not the other way round, so it is never taken as hung.
// Probes go out only for a while after something that shows the page working (a load, a
// message from the page, the person's input, WebKit finding the process slow to answer) and
// while one is unanswered: a page left alone is not asked, so an idle window stays asleep. A
// page that hangs meanwhile is caught as soon as the person turns to it again.

#include <chrono>
#include <optional>

namespace casement {

class HangWatch {
 public:
  using Clock = std::chrono::microseconds;  // a reading of a monotonic clock
  static constexpr Clock patience = std::chrono::seconds(5);
  // How long probes go on after the page was set working: well beyond `patience`, so that a
  // script that starts spinning soon after its load is caught without the person's help.
  static constexpr Clock watch_span = std::chrono::seconds(15);

  // Something may have set the page working: probes are wanted until `watch_span` after `now`.
  void page_active(Clock now);
  // Whether probes are wanted at `now`: after activity, or while one waits for its answer.
  bool watching(Clock now) const;

  void probe_sent(Clock now);
  // The process answered something: a probe, or WebKit found it responsive again.
  void answered();
  // The page opened a script dialog: until the next answer the probe's silence is the
  // person's.
  void page_waits_for_person();
  // A new document or a new process: what was pending belongs to the old one.
  void reset();

  // Whether the process has not answered for `patience` at `now`.
  bool hung(Clock now) const;

 private:
  std::optional<Clock> m_probe_sent;
  std::optional<Clock> m_active_until;
  bool m_person = false;
};

}  // namespace casement
