#pragma once
// A configurable adapter for registry and resolution tests.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "velmor/agents/base.hpp"

namespace velmor::testing {

class FakeAdapter : public agents::base::AgentAdapter {
 public:
  explicit FakeAdapter(std::string name, bool detects = false) : name_(std::move(name)), detects_(detects) {}

  std::string_view name() const override { return name_; }
  std::string_view provider() const override { return "fake"; }
  std::span<const std::string_view> session_id_env_vars() const override { return env_vars_; }
  bool detect() const override {
    if (throws_) throw std::runtime_error("detection broke");
    return detects_;
  }
  std::optional<std::string> get_session_id(const std::filesystem::path& root) const override {
    seen_roots.push_back(root);
    return session_id_;
  }

  FakeAdapter& throws_on_detect() {
    throws_ = true;
    return *this;
  }
  FakeAdapter& with_env_vars(std::vector<std::string_view> vars) {
    env_vars_ = std::move(vars);
    return *this;
  }
  FakeAdapter& with_session_id(std::optional<std::string> id) {
    session_id_ = std::move(id);
    return *this;
  }

  mutable std::vector<std::filesystem::path> seen_roots;

 private:
  std::string name_;
  bool detects_ = false;
  bool throws_ = false;
  std::vector<std::string_view> env_vars_;
  std::optional<std::string> session_id_;
};

}  // namespace velmor::testing
