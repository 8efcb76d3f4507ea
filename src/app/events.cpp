#include "app/events.h"

#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include "util/log.h"
#include "workspaces/page_message.h"

namespace lumaret {
namespace {

bool is_unread_sync(const std::string& text) {
    // The kind's name cannot be missing from the text; most texts are not
    // read any further.
    if (text.find("unread_sync") == std::string::npos) {
        return false;
    }
    auto msg = workspaces::parse_account_ipc_msg(text);
    return msg && std::holds_alternative<workspaces::UnreadSyncMsg>(*msg);
}

// Whether the text may be a message pages send: a JSON object, nested no
// deeper than kMaxPageMessageDepth. One pass, nothing built: a page's deep
// arrays cost the JSON reader far more than they cost the page.
bool has_message_shape(std::string_view text) {
    size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos || text[start] != '{') {
        return false;
    }
    size_t depth = 0;
    bool in_string = false;
    for (size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            if (++depth > kMaxPageMessageDepth) {
                return false;
            }
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return true;
}

// The workspace a view's report on its page or process is about.
std::optional<std::string> report_view(const AppEvent& event) {
    if (const auto* ended = std::get_if<events::WebProcessEnded>(&event)) {
        return ended->id;
    }
    if (const auto* failed = std::get_if<events::PageLoadFailed>(&event)) {
        return failed->id;
    }
    if (const auto* committed = std::get_if<events::PageCommitted>(&event)) {
        return committed->id;
    }
    return std::nullopt;
}

}  // namespace

bool EventQueue::post(LoopEvent event) {
    std::lock_guard lock(mutex_);
    if (closed_) {
        return false;
    }
    if (auto* app_event = std::get_if<AppEvent>(&event)) {
        if (auto* message = std::get_if<events::PageMessage>(app_event)) {
            std::string view = message->id;
            post_page_event(std::move(view), std::move(*app_event));
            return true;
        }
        if (auto* title = std::get_if<events::PageTitleChanged>(app_event)) {
            std::string view = title->id;
            post_page_event(std::move(view), std::move(*app_event));
            return true;
        }
        // What the view says of its page and process comes after what the
        // page sent before it: a reload must not overtake the old page's
        // last count, which would end the hold on the count it keeps.
        if (auto view = report_view(*app_event)) {
            auto backlog = backlogs_.find(*view);
            if (backlog != backlogs_.end() && backlog->second.waiting()) {
                ++backlog->second.reports;
                page_events_.push_back(
                    PageEvent{std::move(*view), std::move(*app_event), Kind::Report});
                schedule_page_event();
                return true;
            }
        }
    }
    // The loop runs tasks in order and never one inside another, which is
    // all the handler needs. It outlives the open state: close() runs before
    // the loop goes away, under this same lock.
    loop_.invoke([weak = weak_from_this(), event = std::move(event)]() mutable {
        if (auto self = weak.lock()) {
            self->deliver(event);
        }
    });
    return true;
}

void EventQueue::post_page_event(std::string view, AppEvent event) {
    ViewBacklog& backlog = backlogs_[view];

    if (auto* title = std::get_if<events::PageTitleChanged>(&event)) {
        // Only the latest title matters: a waiting one takes the new text,
        // unless the view's report on a new page or process came between.
        if (backlog.titles > 0) {
            for (auto it = page_events_.rbegin(); it != page_events_.rend(); ++it) {
                if (it->view != view) {
                    continue;
                }
                if (it->kind == Kind::Report) {
                    break;
                }
                if (auto* old = std::get_if<events::PageTitleChanged>(&it->event)) {
                    old->title = std::move(title->title);
                    return;
                }
            }
        }
        ++backlog.titles;
        page_events_.push_back(PageEvent{std::move(view), std::move(event), Kind::Other});
        schedule_page_event();
        return;
    }

    auto& message = std::get<events::PageMessage>(event);
    if (!has_message_shape(message.text)) {
        if (!backlog.shape_logged) {
            backlog.shape_logged = true;
            log::info(log::kWorkspaces, "Workspace ", view,
                      " sent page messages that are no JSON object nested at most ",
                      kMaxPageMessageDepth, " deep; they are dropped");
        }
        return;
    }
    if (backlog.messages < kMaxWaitingPageMessages) {
        ++backlog.messages;
        page_events_.push_back(PageEvent{std::move(view), std::move(event), Kind::Unknown});
        schedule_page_event();
        return;
    }

    if (!backlog.overflow_logged) {
        backlog.overflow_logged = true;
        log::warning(log::kWorkspaces, "Workspace ", view, " has ", kMaxWaitingPageMessages,
                     " page messages waiting; later ones are dropped, but for its unread count");
    }
    if (!is_unread_sync(message.text)) {
        return;
    }
    // Only the latest count matters: it takes the place of the oldest
    // waiting count, whose later ones go; with none waiting, the place of
    // the oldest waiting message. Only among what the current page sent,
    // after the view's latest report: one place more is taken when there
    // is none.
    auto from = page_events_.begin();
    if (backlog.reports > 0) {
        for (auto it = page_events_.begin(); it != page_events_.end(); ++it) {
            if (it->view == view && it->kind == Kind::Report) {
                from = std::next(it);
            }
        }
    }
    PageEvent* first = nullptr;
    PageEvent* oldest_count = nullptr;
    for (auto it = from; it != page_events_.end(); ++it) {
        PageEvent& waiting = *it;
        if (waiting.view != view || waiting.kind == Kind::Dropped || waiting.kind == Kind::Report ||
            !std::holds_alternative<events::PageMessage>(waiting.event)) {
            continue;
        }
        if (first == nullptr) {
            first = &waiting;
        }
        if (waiting.kind == Kind::Unknown) {
            waiting.kind = is_unread_sync(std::get<events::PageMessage>(waiting.event).text)
                               ? Kind::UnreadSync
                               : Kind::Other;
        }
        if (waiting.kind != Kind::UnreadSync) {
            continue;
        }
        if (oldest_count == nullptr) {
            oldest_count = &waiting;
        } else {
            // It keeps its place in the bound until the lane passes it.
            waiting.kind = Kind::Dropped;
            std::get<events::PageMessage>(waiting.event).text.clear();
        }
    }
    PageEvent* place = oldest_count != nullptr ? oldest_count : first;
    if (place != nullptr) {
        std::get<events::PageMessage>(place->event).text = std::move(message.text);
        place->kind = Kind::UnreadSync;
        return;
    }
    ++backlog.messages;
    page_events_.push_back(PageEvent{std::move(view), std::move(event), Kind::UnreadSync});
    schedule_page_event();
}

void EventQueue::schedule_page_event() {
    loop_.invoke_background([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->deliver_page_event();
        }
    });
}

void EventQueue::set_handler(std::function<void(LoopEvent&)> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void EventQueue::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    page_events_.clear();
    backlogs_.clear();
}

void EventQueue::deliver(LoopEvent& event) {
    std::function<void(LoopEvent&)> handler;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return;
        }
        handler = handler_;
    }
    if (handler) {
        handler(event);
    }
}

void EventQueue::deliver_page_event() {
    LoopEvent event;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || page_events_.empty()) {
            return;
        }
        PageEvent next = std::move(page_events_.front());
        page_events_.pop_front();
        ViewBacklog& backlog = backlogs_[next.view];
        if (next.kind == Kind::Report) {
            --backlog.reports;
        } else if (std::holds_alternative<events::PageTitleChanged>(next.event)) {
            --backlog.titles;
        } else {
            --backlog.messages;
        }
        if (next.kind == Kind::Dropped) {
            return;
        }
        event = LoopEvent(std::move(next.event));
    }
    deliver(event);
}

}  // namespace lumaret
