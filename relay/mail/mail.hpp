#pragma once

// Outgoing mail of the relay. Handlers hand a Mail to a MailOut; the
// SpoolMailOut writes each message as one RFC 5322 file into the spool
// folder (a temporary name, flushed, then renamed under a name no other
// message holds; 0600 in a 0700 folder), which the nodes of one deployment
// may share, where the operator's mail system, or a test, picks it up. A
// message that carries a code names it again in the header "X-Nolvi-Code"
// (a reset's cancel code in "X-Nolvi-Cancel-Code"). There is no SMTP here.
//
//   relay::SpoolMailOut out(settings.spool);
//   out.send({.to = email, .subject = "...", .body = "...", .code = code});

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace nolvi::relay {

struct Mail {
  std::string to;
  std::string subject;
  std::string body;
  std::optional<std::string> code;
  std::optional<std::string> cancel_code;
};

class MailOut {
 public:
  virtual ~MailOut() = default;
  virtual std::expected<void, std::string> send(const Mail& mail) = 0;
};

class SpoolMailOut final : public MailOut {
 public:
  explicit SpoolMailOut(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::expected<void, std::string> send(const Mail& mail) override;

 private:
  std::filesystem::path folder_;
};

}  // namespace nolvi::relay
