#pragma once

// The runtime's services, reached through AppHandle. Each is registered on the builder; an accessor
// of a service that was not registered returns null.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "casement/core/error.hpp"

namespace casement {

enum class DialogKind { Info, Warning, Error };
enum class DialogButtons { Ok, OkCancel, YesNo };

struct MessageDialog {
  std::string title;
  std::string message;
  DialogKind kind = DialogKind::Info;
  DialogButtons buttons = DialogButtons::Ok;
  // Custom labels; empty keeps the default ("OK", "Cancel", "Yes", "No").
  std::string accept_label;
  std::string reject_label;
};

// A small window that follows a long task: a message, a progress bar and a Cancel button.
struct ProgressDialog {
  std::string title;
  std::string message;
  std::string cancel_label = "Cancel";
};

// The open progress window. Callable from any thread; the window shows the latest state.
class ProgressWindow {
 public:
  virtual ~ProgressWindow() = default;
  // The share done, 0 to 1.
  virtual void set_fraction(double fraction) = 0;
  // Moves the bar back and forth when the size of the task is unknown.
  virtual void pulse() = 0;
  virtual void close() = 0;
};

class DialogService {
 public:
  virtual ~DialogService() = default;
  // Shows the dialog and calls `done` on the UI thread with true for OK/Yes, false otherwise.
  // Callable from any thread; never waits.
  virtual void show_message(MessageDialog dialog, std::function<void(bool accepted)> done) = 0;
  // Shows the dialog and waits until it is dismissed. For worker threads only: on the UI thread
  // it fails at once instead of blocking the event loop.
  virtual std::expected<bool, Error> show_message_blocking(MessageDialog dialog) = 0;
  // Opens a progress window. `on_cancel` runs on the UI thread when the user presses Cancel or
  // closes the window. Callable from any thread; never waits.
  virtual std::shared_ptr<ProgressWindow> show_progress(ProgressDialog dialog,
                                                        std::function<void()> on_cancel) = 0;
};

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens the URL with the system's default handler. Only http, https, mailto and tel URLs are
  // opened; anything else fails without reaching the system.
  virtual std::expected<void, Error> open_url(std::string url) = 0;
};

class Process {
 public:
  virtual ~Process() = default;
  // Ends the event loop; the process exits with the code.
  virtual void exit(int code) = 0;
  // Ends the event loop and starts the application again with the same arguments.
  virtual void restart() = 0;
  // Ends the event loop and starts the program at `executable` (for example a newly installed
  // version) with the launch's arguments, its deep links left out: they were handled already.
  virtual void restart_from(std::filesystem::path executable) = 0;
};

class DeepLink {
 public:
  virtual ~DeepLink() = default;
  // The deep links the process was launched with; none when it was launched without any.
  virtual std::expected<std::optional<std::vector<std::string>>, Error> launch_urls() = 0;
  // Deep links that reach the running process later (a second launch hands its links over);
  // called on the UI thread. The links go to these handlers only, never to pages.
  virtual void on_open_urls(std::function<void(const std::vector<std::string>&)> handler) = 0;
};

// A release the page API's updater found, as the page sees it.
struct UpdateOffer {
  std::string version;
  std::string current_version;
  std::string notes;
  std::optional<std::string> date;
};

// How far the page API's download has come.
struct UpdateDownloadState {
  bool running = false;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;  // unknown when the server announced none
};

// A slot, not an updater: the runtime checks and installs nothing. The shell's update module
// derives its updater from this, registers the instance with Builder::add_updater, and gets it
// back from AppHandle::updater() (null when none was registered).
//
// The page API's updater commands call the operations below on the task pool; they block. An
// updater that does not override them answers every page request with an error.
class Updater {
 public:
  virtual ~Updater() = default;

  // Asks for a newer release and remembers it for download; nothing when there is none.
  virtual std::expected<std::optional<UpdateOffer>, Error> check_for_page() {
    return std::unexpected(unavailable());
  }
  // Downloads and verifies the release the last check found, keeping the verified package.
  virtual std::expected<void, Error> download_for_page() { return std::unexpected(unavailable()); }
  virtual UpdateDownloadState download_state() const { return {}; }
  // Installs the downloaded package; answers the executable to restart into.
  virtual std::expected<std::filesystem::path, Error> install_for_page() {
    return std::unexpected(unavailable());
  }

 private:
  static Error unavailable() {
    return Error{ErrorKind::Refused, "updates are not available in this build"};
  }
};

}  // namespace casement
