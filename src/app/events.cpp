#include "app/events.h"

namespace lumaret {

bool EventQueue::post(LoopEvent event) {
    std::lock_guard lock(mutex_);
    if (closed_) {
        return false;
    }
    pending_.push_back(std::move(event));
    if (!scheduled_) {
        scheduled_ = true;
        // The loop outlives the queue's open state: close() runs before the
        // loop goes away, under this same lock.
        loop_.invoke([weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->drain();
            }
        });
    }
    return true;
}

void EventQueue::set_handler(std::function<void(LoopEvent&)> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void EventQueue::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    pending_.clear();
}

void EventQueue::drain() {
    if (draining_) {
        return;  // the outer drain picks the new events up
    }
    draining_ = true;
    while (true) {
        LoopEvent event;
        std::function<void(LoopEvent&)> handler;
        {
            std::lock_guard lock(mutex_);
            if (pending_.empty() || closed_) {
                scheduled_ = false;
                break;
            }
            event = std::move(pending_.front());
            pending_.pop_front();
            handler = handler_;
        }
        if (handler) {
            handler(event);
        }
    }
    draining_ = false;
}

}  // namespace lumaret
