#include "api/request_bodies.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace mavrel::api {
namespace {

// Compact, keys in byte order (nlohmann's objects are sorted maps), non-ASCII as UTF-8. Text that
// is not UTF-8 cannot go into JSON; it is sent with replacement characters rather than failing.
std::string body_text(const nlohmann::json& body) {
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string login_body(std::string email, std::string password) {
  return body_text({{"email", std::move(email)}, {"password", std::move(password)}});
}

std::string mkdir_body(std::string parent, std::string name) {
  return body_text({{"path", std::move(parent)}, {"name", std::move(name)}});
}

std::string init_body(std::string dest_dir, std::string name, std::string content_type, std::uint64_t size,
                      bool accelerate) {
  return body_text({{"accelerate", accelerate},
                    {"name", std::move(name)},
                    {"path", std::move(dest_dir)},
                    {"size", size},
                    {"type", std::move(content_type)}});
}

std::string complete_body(std::string key, std::string upload_id, std::vector<CompletedPart> parts) {
  nlohmann::json list = nlohmann::json::array();
  for (CompletedPart& p : parts) {
    nlohmann::json part = nlohmann::json::object();
    part["PartNumber"] = p.part_number;
    part["ETag"] = std::move(p.etag);
    list.push_back(std::move(part));
  }
  return body_text({{"key", std::move(key)}, {"parts", std::move(list)}, {"uploadId", std::move(upload_id)}});
}

std::string abort_body(std::string key, std::string upload_id) {
  return body_text({{"key", std::move(key)}, {"uploadId", std::move(upload_id)}});
}

}  // namespace mavrel::api
