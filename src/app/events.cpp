#include "app/events.h"

namespace lumaret {

bool EventQueue::post(LoopEvent event) {
    std::lock_guard lock(mutex_);
    if (closed_) {
        return false;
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

void EventQueue::set_handler(std::function<void(LoopEvent&)> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void EventQueue::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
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

}  // namespace lumaret
