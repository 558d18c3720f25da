#pragma once
// The readers of the service's records as sinks (json/stream.h), for an answer read while it
// arrives: the same rules as the readers of records.h.
#include "api/records.h"
#include "json/stream.h"

#include <functional>

namespace mavrel::api {

// The record must outlive the sink; after a refusal it is partly written and must not be used.
json::SinkPtr make_sink(User& out);
json::SinkPtr make_sink(Listing& out);
json::SinkPtr make_sink(UploadInit& out);
json::SinkPtr make_sink(R& out);
// A Listing by the same rules, whose files are not kept in `out.files`: each one goes to `on_file`
// as soon as it is read (a folder may hold a million files, of which a caller keeps little). The
// files handed over before a refusal belong to an unreadable answer. Its folders are kept (within
// the bounds of what a picker can show), or only checked.
json::SinkPtr listing_sink(Listing& out, std::function<void(FileEntry&)> on_file, Folders folders);

}  // namespace mavrel::api
