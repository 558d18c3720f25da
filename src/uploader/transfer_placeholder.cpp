// Stand-ins for the transfer code (worker, item upload, PUT, multipart) so that the engine links
// before that code lands; this file goes away with it. The worker uploads nothing and ends at once.
#include "uploader/uploader.h"

namespace mavrel::uploader {

rt::Task<void> Uploader::run_worker(std::shared_ptr<Uploader> self) {
  std::lock_guard g(self->mutex_);
  self->state_.running = false;
  co_return;
}

rt::Task<void> Uploader::probe_route() { co_return; }

rt::Task<void> Uploader::item_task(std::shared_ptr<Uploader>, std::string) { co_return; }

rt::Task<void> Uploader::upload_item(std::string) { co_return; }

rt::Task<Result<std::map<std::string, std::uint64_t>, api::ApiError>> Uploader::remote_files(std::string) {
  co_return std::map<std::string, std::uint64_t>{};
}

rt::Task<Result<Unit, UploadError>> Uploader::upload_single(Item, rt::CancellationToken) {
  co_return err(UploadError{UploadError::Cancelled{}});
}

rt::Task<Result<std::string, UploadError>> Uploader::put_with_retry(std::string,
                                                                    std::shared_ptr<const std::vector<std::uint8_t>>,
                                                                    std::string, std::string, rt::CancellationToken,
                                                                    std::uint32_t) {
  co_return err(UploadError{UploadError::Cancelled{}});
}

rt::Task<Result<Unit, UploadError>> Uploader::upload_multipart(std::string, rt::CancellationToken) {
  co_return err(UploadError{UploadError::Cancelled{}});
}

}  // namespace mavrel::uploader
