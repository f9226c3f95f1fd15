#include "bridge/auth_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "bridge/token_extraction.hpp"
#include "foundation/log.hpp"
#include "foundation/utf8.hpp"

namespace zorvi {
namespace {

constexpr std::string_view file_name = "auth-store.json";

// Closes a POSIX file descriptor on scope exit unless released.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : m_fd(fd) {}
  ~FileDescriptor() {
    if (m_fd >= 0)
      ::close(m_fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }
  // Closes now, reporting the error that close() may give for delayed write failures.
  int close() {
    int result = ::close(m_fd);
    m_fd = -1;
    return result;
  }

 private:
  int m_fd;
};

std::string os_error_text(int error) {
  return std::system_category().message(error) + " (os error " + std::to_string(error) + ")";
}

BridgeError io_error(int error) {
  return BridgeError::io(ErrorCause(os_error_text(error)));
}

BridgeError io_error(const std::error_code& error) {
  return BridgeError::io(
      ErrorCause(error.message() + " (os error " + std::to_string(error.value()) + ")"));
}

std::expected<void, BridgeError> make_directories(const std::filesystem::path& directory) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error)
    return std::unexpected(io_error(error));
  return {};
}

// The whole file as UTF-8 text, or nothing when the file does not exist.
std::expected<std::optional<std::string>, BridgeError> read_text_file(
    const std::filesystem::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT)
      return std::optional<std::string>();
    return std::unexpected(io_error(errno));
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(io_error(errno));
    }
    if (count == 0)
      break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  if (!utf8::is_valid(text)) {
    return std::unexpected(BridgeError::io(ErrorCause("stream did not contain valid UTF-8")));
  }
  return std::optional<std::string>(std::move(text));
}

// The record in the file, or a description of why the text is not one. The description never
// quotes the file's content.
std::expected<StoredAuthTokens, std::string> parse_record(std::string_view text) {
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(redacted_json_error(error));
  }
  if (!document.is_object())
    return std::unexpected("expected a JSON object");
  StoredAuthTokens record;
  for (auto [key, field] : {std::pair{"accessToken", &record.access_token},
                            std::pair{"expiresAt", &record.expires_at}}) {
    auto it = document.find(key);
    if (it == document.end())
      return std::unexpected(std::string("missing field `") + key + "`");
    if (!it->is_string()) {
      return std::unexpected(std::string("invalid type for field `") + key +
                             "`: expected a string, found " + it->type_name());
    }
    *field = it->get<std::string>();
  }
  return record;
}

// The four-line layout of the token file, without a line feed after the closing brace.
std::expected<std::string, BridgeError> encode_record(const StoredAuthTokens& record) {
  try {
    const nlohmann::json token = record.access_token;
    const nlohmann::json expiry = record.expires_at;
    return "{\n  \"accessToken\": " + token.dump() + ",\n  \"expiresAt\": " + expiry.dump() + "\n}";
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(BridgeError::json(ErrorCause(redacted_json_error(error))));
  }
}

std::expected<void, BridgeError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t count = ::write(fd, bytes.data(), bytes.size());
    if (count < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(io_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  return {};
}

// Makes a completed rename survive a power loss. Some file systems cannot sync a directory;
// the new file is in place either way, so a failure here is not reported.
void sync_directory(const std::filesystem::path& directory) {
  FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid())
    ::fsync(fd.get());
}

// Removes the temporary file; nothing there is success.
std::expected<void, BridgeError> remove_temporary(const std::filesystem::path& temporary) {
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(io_error(errno));
  return {};
}

std::filesystem::path temporary_path(const std::filesystem::path& file_path) {
  std::filesystem::path temporary = file_path;
  temporary.replace_extension("tmp");
  return temporary;
}

// Writes the bytes to `temporary`, owner-only from its creation, flushed to disk, then renames
// it over `target`.
std::expected<void, BridgeError> write_and_rename(const std::filesystem::path& temporary,
                                                  const std::filesystem::path& target,
                                                  std::string_view bytes) {
  // O_NOFOLLOW: a symbolic link planted at the temporary path must not redirect the token.
  FileDescriptor fd(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid())
    return std::unexpected(io_error(errno));
  // The mode given to open() only applies to a new file and is narrowed by the umask; a file
  // left behind by an earlier failed write keeps its old bits. Set them before any byte of
  // the token is written.
  if (::fchmod(fd.get(), 0600) != 0)
    return std::unexpected(io_error(errno));
  if (auto written = write_all(fd.get(), bytes); !written)
    return written;
  if (::fsync(fd.get()) != 0)
    return std::unexpected(io_error(errno));
  if (fd.close() != 0)
    return std::unexpected(io_error(errno));
  if (::rename(temporary.c_str(), target.c_str()) != 0)
    return std::unexpected(io_error(errno));
  sync_directory(target.parent_path());
  return {};
}

// As write_and_rename; on failure the temporary file, which may hold the whole new token, is
// removed, so that a later sign-out leaves no token behind.
std::expected<void, BridgeError> replace_file(const std::filesystem::path& temporary,
                                              const std::filesystem::path& target,
                                              std::string_view bytes) {
  auto replaced = write_and_rename(temporary, target, bytes);
  if (!replaced)
    (void)remove_temporary(temporary);
  return replaced;
}

}  // namespace

std::string AuthStoreStatus::to_json_text() const {
  std::string text = "{\"hasToken\":";
  text += has_token ? "true" : "false";
  text += ",\"hasValidToken\":";
  text += has_valid_token ? "true" : "false";
  text += ",\"expiresAt\":";
  if (expires_at) {
    // Replacing invalid UTF-8 keeps this infallible; a stored expiry is always valid text.
    text +=
        nlohmann::json(*expires_at).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else {
    text += "null";
  }
  text += "}";
  return text;
}

AuthStore::AuthStore(std::filesystem::path file_path, std::optional<StoredAuthTokens> record,
                     Clock clock)
    : m_file_path(std::move(file_path)), m_clock(std::move(clock)), m_record(std::move(record)) {
  if (!m_clock)
    m_clock = [] { return std::chrono::system_clock::now(); };
}

std::expected<std::unique_ptr<AuthStore>, BridgeError> AuthStore::open(
    std::filesystem::path data_dir, Clock clock) {
  if (auto created = make_directories(data_dir); !created) {
    return std::unexpected(created.error());
  }
  std::filesystem::path file_path = data_dir / file_name;
  // A write that was killed half-way leaves its temporary file; it may hold a token.
  if (auto removed = remove_temporary(temporary_path(file_path)); !removed)
    log::line("[bridge] cannot remove a stale temporary token file: ", removed.error().message());

  std::optional<StoredAuthTokens> record;
  auto text = read_text_file(file_path);
  if (!text)
    return std::unexpected(text.error());
  if (*text) {
    auto parsed = parse_record(**text);
    if (parsed) {
      record = std::move(*parsed);
    } else {
      // The file stays as it is: the next store replaces it, the next clear deletes it.
      log::line("[bridge] auth state restore failed, ignoring invalid store: ",
                log::escaped(parsed.error()));
    }
  }
  return std::unique_ptr<AuthStore>(
      new AuthStore(std::move(file_path), std::move(record), std::move(clock)));
}

std::expected<std::optional<std::string>, BridgeError> AuthStore::token_for_request() {
  std::optional<StoredAuthTokens> record;
  {
    std::lock_guard lock(m_mutex);
    record = m_record;
  }
  if (!record)
    return std::optional<std::string>();
  if (is_token_expiry_valid(record->expires_at, m_clock())) {
    return std::optional<std::string>(std::move(record->access_token));
  }
  log::line("[bridge] stored bearer token expired, clearing local auth store");
  if (auto cleared = clear(); !cleared)
    return std::unexpected(cleared.error());
  return std::optional<std::string>();
}

std::expected<void, BridgeError> AuthStore::store(StoredAuthTokens tokens) {
  // One lock for the whole operation: two stores share the temporary file, and the record in
  // memory must be the one on disk.
  std::lock_guard lock(m_mutex);
  if (auto made = make_directories(m_file_path.parent_path()); !made)
    return std::unexpected(made.error());
  const std::filesystem::path temporary = temporary_path(m_file_path);

  auto bytes = encode_record(tokens);
  if (!bytes)
    return std::unexpected(bytes.error());
  if (auto replaced = replace_file(temporary, m_file_path, *bytes); !replaced)
    return std::unexpected(replaced.error());

  m_record = std::move(tokens);
  return {};
}

std::expected<bool, BridgeError> AuthStore::extract_and_store_from_json(nlohmann::json& value) {
  auto tokens = extract_tokens_from_value(value);
  if (!tokens)
    return false;
  if (auto stored = store(std::move(*tokens)); !stored)
    return std::unexpected(stored.error());
  return true;
}

std::expected<void, BridgeError> AuthStore::clear() {
  std::lock_guard lock(m_mutex);
  struct stat info;
  // A path that cannot be inspected counts as nothing there.
  if (::lstat(m_file_path.c_str(), &info) == 0 && ::unlink(m_file_path.c_str()) != 0) {
    return std::unexpected(io_error(errno));
  }
  if (auto removed = remove_temporary(temporary_path(m_file_path)); !removed)
    return std::unexpected(removed.error());
  m_record.reset();
  return {};
}

AuthStoreStatus AuthStore::status() const {
  std::optional<StoredAuthTokens> record;
  {
    std::lock_guard lock(m_mutex);
    record = m_record;
  }
  AuthStoreStatus status;
  if (record) {
    status.has_token = true;
    status.has_valid_token = is_token_expiry_valid(record->expires_at, m_clock());
    status.expires_at = std::move(record->expires_at);
  }
  return status;
}

}  // namespace zorvi
