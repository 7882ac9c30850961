// The client's own nftables table, `inet tamsel`, and nothing else: written in atomic JSON
// batches (`nft -j -f -`, the batch on standard input) and read back with
// `nft -j list table inet tamsel`, both through CmdHelper, so no text ever reaches a shell.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"

namespace pellora::firewall {

inline constexpr const char* kFamily = "inet";
inline constexpr const char* kTable = "tamsel";
inline constexpr const char* kChain = "input";

struct Options {
  // The nft program (looked up in PATH unless it holds a '/').
  std::string nft = "nft";
  // Bound of one nft run; a hung nft is killed rather than holding a settings page forever.
  base::Duration timeout = std::chrono::seconds(10);
};

// How one nft run ended. `ran` is false when the program could not be started at all (missing,
// not executable); `ok` is true exactly when it ran and exited with 0.
struct NftRun {
  bool ran = false;
  bool ok = false;
  std::string output;  // standard output and error together
  std::string error;   // the failure's text when !ok
};

// One rule of the table as `nft -j` lists it.
struct Rule {
  std::string chain;
  uint64_t handle = 0;
  std::string comment;
  nlohmann::json expr;  // the rule's statement list
};

// One chain of the table; a base chain has a hook.
struct Chain {
  std::string name;
  std::string type;
  std::string hook;
  std::string policy;
};

// What `nft -j list table inet tamsel` showed; `exists` is false when there is no such table.
struct Table {
  bool exists = false;
  std::vector<Chain> chains;
  std::vector<Rule> rules;

  const Chain* FindChain(const std::string& name) const;
  std::vector<const Rule*> Tagged(const std::string& comment) const;
};

class Nft {
 public:
  explicit Nft(Options opts = {}) : opts_(std::move(opts)) {}

  // Runs `commands` (the array under "nftables") as one atomic batch: all of it or nothing.
  NftRun Apply(const nlohmann::json& commands) const;
  // Reads the table. A missing table is an empty Table; a failing or missing nft is the error.
  base::Result<Table> Read() const;

  // The batch's text as nft reads it (also what the logs show).
  static std::string BatchText(const nlohmann::json& commands);

 private:
  NftRun Run(const std::vector<std::string>& args, const std::string* input) const;
  Options opts_;
};

// Builders for batch commands on our table.
nlohmann::json AddTableCmd();
// The base chain; without a policy an existing chain keeps the one it has (a new chain accepts).
nlohmann::json AddBaseChainCmd(const std::string& policy = "");
nlohmann::json AddRuleCmd(const std::string& comment, nlohmann::json expr);
nlohmann::json DeleteRuleCmd(const Rule& r);
// Parses `nft -j list table` output.
base::Result<Table> ParseTable(const std::string& json);

}  // namespace pellora::firewall
