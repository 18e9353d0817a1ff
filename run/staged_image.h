#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "package/firmware_package.h"

namespace pkgflash::run {

// What one product receives for one entry: the package entry's own bytes, or
// a copy of them changed for this product. Cheap to copy: the package's bytes
// are viewed, a changed copy is shared.
class StagedImage {
 public:
  StagedImage() = default;
  // The entry's own bytes, viewed: no copy.
  static StagedImage Of(const PackageEntry& entry);
  // Bytes changed for one product; the image owns them.
  static StagedImage Changed(std::vector<std::uint8_t> bytes);

  const std::uint8_t* data() const { return data_; }
  std::uint32_t size() const { return size_; }
  // True when the bytes differ from the package's own (a changed copy).
  bool changed() const { return owned_ != nullptr; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::uint32_t size_ = 0;
  std::shared_ptr<const std::vector<std::uint8_t>> owned_;
};

// The images one product receives, one per entry of the package, in entry
// order. Made from the package, every image is its own bytes; a stage that
// changes an image for this product (a serial number, say) replaces it.
class ProductImages {
 public:
  ProductImages() = default;
  static ProductImages Of(const FirmwarePackage& package);

  // Entry `entry`'s image; an empty one for an entry the set does not hold.
  const StagedImage& image(std::int32_t entry) const;
  void Replace(std::int32_t entry, StagedImage image);
  std::size_t count() const { return images_.size(); }

 private:
  std::vector<StagedImage> images_;
};

}  // namespace pkgflash::run
