#pragma once
// In-memory stand-ins for the platform interfaces.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/data_protection.h"
#include "platform/machine.h"

namespace lumaret::testing {

class FakeClock final : public platform::Clock {
  public:
    platform::Millis now() const override { return now_; }
    void advance(platform::Millis by) { now_ += by; }
    void set(platform::Millis to) { now_ = to; }

  private:
    platform::Millis now_{1'000'000};
};

// Records every pause instead of sleeping; advances an optional clock.
class FakeSleeper final : public platform::Sleeper {
  public:
    explicit FakeSleeper(FakeClock* clock = nullptr) : clock_(clock) {}
    void sleep_for(platform::Millis duration) override {
        pauses.push_back(duration);
        if (clock_ != nullptr) {
            clock_->advance(duration);
        }
    }
    std::vector<platform::Millis> pauses;

  private:
    FakeClock* clock_;
};

class FakeMachine final : public platform::Machine {
  public:
    std::optional<std::filesystem::path> exe;
    std::map<std::string, std::string> environment;
    std::optional<std::filesystem::path> data_dir;
    std::optional<std::filesystem::path> config_dir;
    std::optional<std::filesystem::path> home;
    std::optional<std::filesystem::path> runtime;
    std::filesystem::path tmp = "/tmp";

    std::optional<std::filesystem::path> executable_path() const override { return exe; }
    std::optional<std::string> env(const std::string& name) const override {
        auto it = environment.find(name);
        if (it == environment.end()) {
            return std::nullopt;
        }
        return it->second;
    }
    std::optional<std::filesystem::path> user_data_dir() const override { return data_dir; }
    std::optional<std::filesystem::path> user_config_dir() const override { return config_dir; }
    std::optional<std::filesystem::path> home_dir() const override { return home; }
    std::optional<std::filesystem::path> runtime_dir() const override { return runtime; }
    std::filesystem::path temp_dir() const override { return tmp; }
};

// A reversible protection bound to a user tag: blobs made for one tag do not
// open under another, as with a real per-user key.
class FakeDataProtection final : public platform::DataProtection {
  public:
    explicit FakeDataProtection(uint8_t user = 1) : user_(user) {}
    bool fail_protect = false;

    Result<std::vector<uint8_t>> protect(std::span<const uint8_t> plain) override;
    Result<std::vector<uint8_t>> unprotect(std::span<const uint8_t> blob) override;

  private:
    uint8_t user_;
};

// A fresh folder under the system temporary folder, removed with the object.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

  private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);
// Folder of checked-in golden files (tests/golden).
std::filesystem::path golden_dir();
std::filesystem::path fixture_dir();
// Where tests leave files for a person to look at (screenshots, renders).
std::filesystem::path artifact_dir();

}  // namespace lumaret::testing
