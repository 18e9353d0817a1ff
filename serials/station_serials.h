#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "serials/product_serials.h"
#include "station/station.h"

namespace pkgflash::serials {

// The serial numbers of a station's products: one ProductSerials per port,
// all on one store.
class StationSerials final : public station::ProductStage {
 public:
  void AddPort(std::unique_ptr<ProductSerials> port) { ports_.push_back(std::move(port)); }
  Expected<run::ProductImages> Next(std::size_t port) override { return ports_.at(port)->Reserve(); }
  void OnRunEvent(std::size_t port, const run::RunEvent& event) override { ports_.at(port)->OnRunEvent(event); }
  const ProductSerials& port(std::size_t index) const { return *ports_.at(index); }

 private:
  std::vector<std::unique_ptr<ProductSerials>> ports_;
};

}  // namespace pkgflash::serials
