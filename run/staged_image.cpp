/*
 * Builds the images each product receives. Each image either points at a package entry's bytes or
 * owns a shared, changed copy. ProductImages holds one image per entry in entry order, starts from
 * the package's own bytes and lets later stages swap in changed ones.
 */
#include "run/staged_image.h"

#include <utility>

namespace pkgflash::run {

StagedImage StagedImage::Of(const PackageEntry& entry) {
  StagedImage image;
  image.data_ = entry.data.get();
  image.size_ = entry.size;
  return image;
}

StagedImage StagedImage::Changed(std::vector<std::uint8_t> bytes) {
  StagedImage image;
  image.owned_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  // The vector is const and shared, so this pointer stays valid in every copy of the image.
  image.data_ = image.owned_->data();
  image.size_ = static_cast<std::uint32_t>(image.owned_->size());
  return image;
}

StagedImage StagedImage::Serialized(std::vector<std::uint8_t> bytes, ImageSerials serials) {
  StagedImage image = Changed(std::move(bytes));
  image.serials_ = std::move(serials);
  return image;
}

ImageSerials ProductImages::serials() const {
  ImageSerials all;
  // std::map insert keeps the first value for a pool name, so when two images hold the same pool,
  // the earlier entry's value wins.
  for (const StagedImage& image : images_) all.insert(image.serials().begin(), image.serials().end());
  return all;
}

ProductImages ProductImages::Of(const FirmwarePackage& package) {
  ProductImages images;
  for (std::int32_t i = 0; i < package.file_count && i < static_cast<std::int32_t>(kMaxEntries); ++i) {
    images.images_.push_back(StagedImage::Of(package.entries[static_cast<std::size_t>(i)]));
  }
  return images;
}

const StagedImage& ProductImages::image(std::int32_t entry) const {
  static const StagedImage kNone;
  if (entry < 0 || static_cast<std::size_t>(entry) >= images_.size()) return kNone;
  return images_[static_cast<std::size_t>(entry)];
}

void ProductImages::Replace(std::int32_t entry, StagedImage image) {
  if (entry < 0 || static_cast<std::size_t>(entry) >= images_.size()) return;
  images_[static_cast<std::size_t>(entry)] = std::move(image);
}

}  // namespace pkgflash::run
