/*
 * Looks up an invocation's arguments by name and words each failure with the command and the
 * argument. string_argument builds on argument, so a missing key or a wrong container is reported
 * the same way through both.
 */
#include "casement/core/app_handle.hpp"

namespace casement {

std::string argument_error(std::string_view command, std::string_view argument,
                           std::string_view reason) {
  return "invalid args `" + std::string(argument) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

// The pointer returned aims into `invocation.args`: it is good only while the invocation lives and
// its arguments stay unchanged.
std::expected<const Json*, Error> argument(const Invocation& invocation, std::string_view name) {
  if (!invocation.args.is_object()) {
    return std::unexpected(Error{
        ErrorKind::Invalid, argument_error(invocation.command, name,
                                           std::string("expected an object of arguments, found ") +
                                               invocation.args.type_name())});
  }
  auto it = invocation.args.find(name);
  if (it == invocation.args.end()) {
    return std::unexpected(Error{
        ErrorKind::Invalid, argument_error(invocation.command, name,
                                           "missing required key `" + std::string(name) + "`")});
  }
  return &*it;
}

std::expected<std::string, Error> string_argument(const Invocation& invocation,
                                                  std::string_view name) {
  auto value = argument(invocation, name);
  if (!value)
    return std::unexpected(value.error());
  // A key that is present with a JSON null passes the lookup and fails here, with the type error
  // rather than the missing-key one.
  if (!(*value)->is_string()) {
    return std::unexpected(Error{
        ErrorKind::Invalid, argument_error(invocation.command, name,
                                           std::string("invalid type: ") + (*value)->type_name() +
                                               ", expected a string")});
  }
  return (*value)->get<std::string>();
}

}  // namespace casement
