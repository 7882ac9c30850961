// Errors as values: a message plus an optional wrapped cause. Sentinels are compared by
// identity with Is(), so "i/o timeout" wrapped in any amount of context is still found.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace base {

class Error {
 public:
  // A fresh error; every call makes a distinct identity (use it for sentinels).
  explicit Error(std::string message);

  // The full text, causes included ("context: cause").
  const std::string& Message() const { return node_->text; }
  std::string_view What() const { return node_->text; }

  // The wrapped cause, or nullptr.
  const Error* Cause() const { return node_->cause ? &*node_->cause : nullptr; }

  // True when this error or any error it wraps is `target` (identity, not text).
  bool Is(const Error& target) const;

  // The errno that produced this error or its nearest cause that has one; 0 if none.
  int Errno() const;

  // Wraps `cause` with a prefix: prints "context: <cause>".
  static Error Wrap(const Error& cause, std::string_view context);
  // Wraps `cause` with a full text of its own that already contains the cause's text.
  static Error WithCause(std::string text, const Error& cause);
  // An error that carries an errno value; text is the caller's.
  static Error FromErrno(int err, std::string text);

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
    int err = 0;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// A value or the error that kept it from being made. Ignoring one drops a failure on the floor, so
// the compiler reports every call whose result goes unused; where that is meant (cleanup whose
// failure changes nothing), the caller says so with (void).
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Result&) = default;
  Result(Result&&) = default;
  // A plain std::expected, as its own operations (transform) give back.
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
  Result& operator=(const Result&) = default;
  Result& operator=(Result&&) = default;
};
using Status = Result<void>;

inline Status Ok() { return {}; }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }

// fmt-style constructors.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// "context: cause"
inline Error Wrap(const Error& cause, std::string_view context) { return Error::Wrap(cause, context); }
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(cause, fmt::format(f, std::forward<Args>(args)...));
}

// The lower-case text of an errno as network errors print it ("connection refused").
std::string ErrnoText(int err);
// An errno error whose text is ErrnoText(err).
Error FromErrno(int err);

// A sentinel: a fresh error that is never destroyed. A task still running while the process
// exits may return or compare one after static destructors ran; a sentinel held as a global
// object would by then be destroyed. Define each as `const Error& ErrX = Sentinel("...")`.
inline const Error& Sentinel(std::string message) { return *new Error(std::move(message)); }

// Sentinels shared by every connection type.
extern const Error& ErrEOF;               // "EOF"
extern const Error& ErrUnexpectedEOF;     // "unexpected EOF"
extern const Error& ErrTimeout;           // "i/o timeout"
extern const Error& ErrClosed;            // "use of closed network connection"
extern const Error& ErrShortWrite;        // "short write"

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.What(), ctx);
  }
};
