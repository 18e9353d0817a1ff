#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "package/firmware_package.h"

namespace pkgflash::run {

// The serial numbers written into one image: pool name -> value.
using ImageSerials = std::map<std::string, std::uint64_t>;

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
  // Bytes holding this product's serial numbers. Only a bootloader that
  // checks the image (revision 2) may take it: a serial the flash may hold
  // wrongly, unconfirmed, would be given out as if it were good.
  static StagedImage Serialized(std::vector<std::uint8_t> bytes, ImageSerials serials);

  const std::uint8_t* data() const { return data_; }
  std::uint32_t size() const { return size_; }
  // True when the bytes differ from the package's own (a changed copy).
  bool changed() const { return owned_ != nullptr; }
  // The serial numbers in these bytes (none for the package's own).
  const ImageSerials& serials() const { return serials_; }
  // The image may be sent only to a bootloader that confirms it.
  bool needs_image_check() const { return !serials_.empty(); }

 private:
  const std::uint8_t* data_ = nullptr;
  std::uint32_t size_ = 0;
  std::shared_ptr<const std::vector<std::uint8_t>> owned_;
  ImageSerials serials_;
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
  // Every serial number of this product, whatever image holds it.
  ImageSerials serials() const;

 private:
  std::vector<StagedImage> images_;
};

}  // namespace pkgflash::run
