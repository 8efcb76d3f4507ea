/*
 * Lets updater code run without a network, real processes or threads. Requests are answered by a
 * function the test supplies, launches are only recorded, and worker tasks wait until the test
 * calls run_all(). A test typically sets up the answers, triggers the code, runs the tasks, then
 * checks what was recorded.
 */
#pragma once
// Stand-ins for the updater's network client, launcher and worker threads.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/http.h"
#include "platform/process.h"
#include "updater/workers.h"

namespace lumaret::testing {

// Answers each request from `answer` (by default a 404) and records it.
class FakeHttpClient final : public platform::HttpClient {
  public:
    std::function<platform::HttpResponse(const platform::HttpRequest&)> answer;

    platform::HttpResponse get(const platform::HttpRequest& request) override {
        {
            // The lock covers only the recording. `answer` runs outside it, so it may call urls()
            // or last(), which would otherwise deadlock, and it already finds its own request
            // there.
            std::lock_guard lock(mutex_);
            urls_.push_back(request.url);
            last_ = request;
        }
        if (answer) {
            return answer(request);
        }
        return status(404);
    }
    std::vector<std::string> urls() const {
        std::lock_guard lock(mutex_);
        return urls_;
    }
    platform::HttpRequest last() const {
        std::lock_guard lock(mutex_);
        return last_;
    }

    static platform::HttpResponse body(std::string bytes) {
        platform::HttpResponse r;
        r.status = 200;
        r.body = std::move(bytes);
        return r;
    }
    static platform::HttpResponse status(long code) {
        platform::HttpResponse r;
        r.status = code;
        return r;
    }
    // Only describes the redirect; get() does not follow it, so the target shows up in urls() only
    // if the caller requests it.
    static platform::HttpResponse redirect(std::string to, long code = 302) {
        platform::HttpResponse r;
        r.status = code;
        r.redirect_url = std::move(to);
        return r;
    }
    // Sets no status, so the caller has to look at `outcome` to see the failure.
    static platform::HttpResponse failed(platform::HttpResponse::Outcome outcome) {
        platform::HttpResponse r;
        r.outcome = outcome;
        r.detail = "fake failure";
        return r;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> urls_;
    platform::HttpRequest last_;
};

class FakeLauncher final : public platform::ProcessLauncher {
  public:
    struct Launch {
        std::filesystem::path program;
        std::vector<std::string> args;
    };
    std::vector<Launch> launches;
    std::optional<std::string> fail_with;

    Status start_detached(const std::filesystem::path& program,
                          const std::vector<std::string>& args) override {
        // A refused launch is not recorded, so `launches` holds successful starts only.
        if (fail_with) {
            return make_error(*fail_with);
        }
        launches.push_back(Launch{program, args});
        return ok_status();
    }
};

// Keeps started tasks until the test runs them, on its own thread.
class ManualWorkers final : public updater::Workers {
  public:
    void start(updater::Task task) override { pending_.push_back(std::move(task)); }
    // Raises the flag but drops nothing: tasks still queued are run by run_all() and are passed
    // the raised flag.
    void stop() override {
        cancelled_.store(true);
        stopped_ = true;
    }
    size_t pending() const { return pending_.size(); }
    // Holds steady while tasks run: with two started, the first one sees one pending plus one run,
    // which is 2.
    size_t started() const { return pending_.size() + ran_; }
    bool stopped() const { return stopped_; }
    // Runs every task started so far (and those they start).
    void run_all() {
        while (!pending_.empty()) {
            // Taken out of the vector before it runs, because a task may call start(), and growing
            // the vector can move its elements.
            auto task = std::move(pending_.front());
            pending_.erase(pending_.begin());
            ++ran_;
            task(cancelled_);
        }
    }

  private:
    std::vector<updater::Task> pending_;
    std::atomic<bool> cancelled_{false};
    size_t ran_ = 0;
    bool stopped_ = false;
};

}  // namespace lumaret::testing
