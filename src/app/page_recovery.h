#pragma once
// Bringing pages back: a view whose web process ended, a chat page that did
// not load, its retries and the network's return.

#include "app/app.h"

namespace lumaret::app {

void on_web_process_ended(AppContext& ctx, const events::WebProcessEnded& ev);
void on_page_load_failed(AppContext& ctx, const events::PageLoadFailed& ev);
void on_page_committed(AppContext& ctx, const events::PageCommitted& ev);
void on_retry_due(AppContext& ctx, const events::RetryDue& ev);
void on_network_changed(AppContext& ctx, const events::NetworkChanged& ev);
// From the tick: the counts that reloaded pages reported while theirs was
// kept.
void apply_expired_unread_holds(AppContext& ctx);
// The theme or the interface language changed: the stopped and failure
// pages on show follow it at once.
void restyle_local_pages(AppContext& ctx);

}  // namespace lumaret::app
