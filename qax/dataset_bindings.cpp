// The bindings of the data-set services: the slots a module binds over a
// handle's variables, resolved into a plan against the data set read, and
// the fetch that fills the module's row buffer by it.

#include <algorithm>
#include <cstring>

#include "qax/dataset_objects.h"
#include "qax/formats.h"

namespace qax::step_data {

namespace {

inline size_t RenderedSlot(uint64_t bits, int tableBits) {
  return (bits * 0x9E3779B97F4A7C15ull) >> (64 - tableBits);
}

// Makes t's table of recent texts 2^tableBits slots, holding what the
// smaller table (or `only`) held; of two old texts that meet in one slot
// the later stays.
void GrowRendered(Transfer& t, int tableBits) {
  const size_t entries = size_t{1} << tableBits;
  auto grown = std::make_unique<Rendered[]>(entries);
  for (size_t i = 0; i < entries; ++i) grown[i].length = kRenderedUnused;
  const Rendered* old = t.recent != nullptr ? t.recent.get() : &t.only;
  const size_t oldEntries = t.recent != nullptr ? size_t{1} << t.recentBits : 1;
  for (size_t i = 0; i < oldEntries; ++i) {
    if (old[i].length != kRenderedUnused) grown[RenderedSlot(old[i].bits, tableBits)] = old[i];
  }
  t.recent = std::move(grown);
  t.recentBits = tableBits;
}

// False when a bound variable is not in the handle's current data set.
bool Resolve(Binding* b) {
  const DataSet& ds = *b->handle->data;
  b->copies.clear();
  b->transfers.clear();
  b->resolvedFor = nullptr;
  std::vector<std::pair<int64_t, int64_t>> spans;
  spans.reserve(b->slots.size());
  for (const Slot& s : b->slots) spans.emplace_back(s.offset, static_cast<int64_t>(s.offset) + s.length);
  std::sort(spans.begin(), spans.end());
  bool overlap = false;
  for (size_t i = 1; i < spans.size(); ++i) overlap = overlap || spans[i].first < spans[i - 1].second;
  const auto copied = [&](const Slot& s) {
    const auto c = static_cast<size_t>(s.variable - 1);
    return c < ds.variables.size() && ds.variables[c].type == HostNumeric && s.mode != BindFormatted &&
           s.length >= 8 && !overlap;
  };
  // Each plan holds exactly its entries: a binding of many variables keeps
  // its plan for the whole step.
  const auto copies = static_cast<size_t>(std::count_if(b->slots.begin(), b->slots.end(), copied));
  b->copies.reserve(copies);
  b->transfers.reserve(b->slots.size() - copies);
  for (const Slot& s : b->slots) {
    const auto c = static_cast<size_t>(s.variable - 1);
    if (c >= ds.variables.size()) return false;
    if (copied(s)) {
      b->copies.push_back({static_cast<size_t>(s.offset), ds.numbers[c].data()});
      continue;
    }
    Transfer t{};
    t.offset = static_cast<size_t>(s.offset);
    t.length = static_cast<size_t>(s.length);
    if (ds.variables[c].type == HostNumeric) {
      t.kind = s.mode == BindFormatted ? Transfer::FormattedNumber : Transfer::Number;
      t.numbers = ds.numbers[c].data();
    } else {
      t.kind = Transfer::Text;
      t.texts = &ds.texts[c];
      t.copied = std::min(ds.texts[c].width(), t.length);
    }
    b->transfers.push_back(std::move(t));
  }
  b->resolvedFor = b->handle->data;
  return true;
}

}  // namespace

int32_t DsBindInit(void* dataSet, int32_t count, void** binding) {
  Handle* h = AsHandle(dataSet);
  if (h == nullptr || binding == nullptr || count < 0) return HostStatusFailure;
  auto b = std::make_unique<Binding>();
  b->handle = h;
  b->slots.reserve(static_cast<size_t>(count));
  *binding = b.get();
  StepData().bindings.push_back(std::move(b));
  return 0;
}

int32_t DsBindVar(void* binding, int32_t variable, int32_t offset, int32_t length, int32_t mode) {
  Binding* b = AsBinding(binding);
  if (b == nullptr || b->done || b->handle->data == nullptr) return HostStatusFailure;
  if (variable < 1 || variable > static_cast<int32_t>(b->handle->data->variables.size()) || offset < 0 || length < 1) {
    return HostStatusFailure;
  }
  b->slots.push_back({variable, offset, length, mode});
  b->resolvedFor = nullptr;
  return 0;
}

int32_t DsBindDone(void* binding) {
  Binding* b = AsBinding(binding);
  if (b == nullptr) return HostStatusFailure;
  b->done = true;
  return 0;
}

int32_t DsFetchBound(void* binding, void* rowBuffer) {
  Binding* b = AsBinding(binding);
  if (b == nullptr || !b->done || rowBuffer == nullptr) return HostStatusFailure;
  Handle* h = b->handle;
  const int64_t row = CurrentRow(h);
  if (row < 0 || h->data == nullptr || row >= h->data->rows) return HostStatusFailure;
  if (b->resolvedFor != h->data && !Resolve(b)) return HostStatusFailure;
  const auto r = static_cast<size_t>(row);
  char* base = static_cast<char*>(rowBuffer);
  for (const NumberCopy& c : b->copies) std::memcpy(base + c.offset, c.numbers + r, 8);
  for (Transfer& t : b->transfers) {
    char* slot = base + t.offset;
    switch (t.kind) {
      case Transfer::Number:
        std::memcpy(slot, &t.numbers[r], std::min<size_t>(8, t.length));
        break;
      case Transfer::FormattedNumber: {
        const uint64_t bits = Bits(t.numbers[r]);
        Rendered* e = t.recent != nullptr ? &t.recent[RenderedSlot(bits, t.recentBits)] : &t.only;
        if (e->length != kRenderedUnused && e->bits == bits) {
          std::memset(slot, ' ', t.length - e->length);
          std::memcpy(slot + (t.length - e->length), e->text, e->length);
          break;
        }
        const size_t n = RenderForField(true, t.numbers[r], nullptr, 0, slot, t.length);
        if (n > sizeof e->text) break;
        while (e->length != kRenderedUnused && t.recentBits < kRenderedBits) {
          GrowRendered(t, t.recent != nullptr ? t.recentBits + 1 : kRenderedFirstBits);
          e = &t.recent[RenderedSlot(bits, t.recentBits)];
        }
        e->bits = bits;
        e->length = static_cast<uint8_t>(n);
        std::memcpy(e->text, slot + (t.length - n), n);
        break;
      }
      case Transfer::Text:
        std::memcpy(slot, (*t.texts)[r].data(), t.copied);
        if (t.copied < t.length) std::memset(slot + t.copied, ' ', t.length - t.copied);
        break;
    }
  }
  return 0;
}

void DsBindFree(void* binding) {
  if (Binding* b = AsBinding(binding)) {
    // The record stays until the step ends (the module may bind it
    // again); its plan's memory goes now, so that a step of many BY
    // groups, each with its own bindings, does not keep every plan.
    std::vector<Slot>().swap(b->slots);
    std::vector<NumberCopy>().swap(b->copies);
    std::vector<Transfer>().swap(b->transfers);
    b->resolvedFor = nullptr;
    b->done = false;
  }
}

}  // namespace qax::step_data
