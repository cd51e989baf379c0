#include "corvane/aggregate/aggregate.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <iterator>
#include <span>
#include <string>

#include "corvane/aggregate/exceptional_flows.h"
#include "logger/logger.h"

namespace corvane {
namespace {

// The counter of a location that each map of a snapshot feeds.
constexpr std::array<uint64_t traffic_info::*, kCounterMaps> kCounterOfMap = [] {
  std::array<uint64_t traffic_info::*, kCounterMaps> counters{};
  counters[COUNTER_TCP_SEND] = &traffic_info::TcpSend;
  counters[COUNTER_UDP_SEND] = &traffic_info::UdpSend;
  counters[COUNTER_TCP_RECV] = &traffic_info::TcpRecv;
  counters[COUNTER_UDP_RECV] = &traffic_info::UdpRecv;
  return counters;
}();

// Only bytes sent can leave the local ISP.
constexpr bool isSendMap(size_t index) {
  return index == COUNTER_TCP_SEND || index == COUNTER_UDP_SEND;
}

bool isZero(const uint8_t (&a)[sizeof(Address16)]) {
  uint64_t halves[2];
  std::memcpy(halves, a, sizeof halves);
  return (halves[0] | halves[1]) == 0;
}

// Keys of the record table that no record has (RecordRef::Key uses 35 bits):
// the addresses without a remote address, and those whose lookup failed.
constexpr uint64_t kNoAddressKey = ~uint64_t{0};
constexpr uint64_t kLookupFailedKey = ~uint64_t{1};

}  // namespace

void Aggregator::resolveRows(const locate::Databases& databases, size_t first,
                             uint64_t traffic_info::*counter, AggregatedData& result) {
  // The addresses are resolved in the order they were met, a group at a time:
  // the tree walks of a group advance together (FindRecords), the group's
  // records are then found in the record table with its memory loaded ahead,
  // and rows are taken in the order of the addresses, so the result table is
  // built as one lookup after the other would build it.
  constexpr size_t kGroup = 256;
  const std::span<AddressTable::Entry> entries = addresses_.Entries().subspan(first);
  const uint8_t* lookups[kGroup];
  uint64_t keys[kGroup];
  const locate::RecordRef* refs[kGroup];
  locate::FoundRecord found[kGroup];
  for (size_t done = 0; done < entries.size();) {
    const std::span<AddressTable::Entry> group =
        entries.subspan(done, std::min(kGroup, entries.size() - done));
    size_t n = 0;
    for (const auto& entry : group) {
      if (!isZero(entry.key)) lookups[n++] = entry.key;
    }
    databases.FindRecords(std::span(lookups, n), std::span(found, n));
    size_t next = 0;
    for (size_t k = 0; k < group.size(); ++k) {
      // A flow without a remote address has the empty address text, which no
      // lookup resolves: it counts under the all-zero location, as a failed
      // lookup does.
      refs[k] = nullptr;
      if (isZero(group[k].key)) {
        keys[k] = kNoAddressKey;
      } else if (const locate::FoundRecord& record = found[next++]; !record.Failed) {
        keys[k] = record.Record.Key();
        refs[k] = &record.Record;
      } else {
        keys[k] = kLookupFailedKey;
      }
    }
    // Many addresses lead to one record: it is decoded and its row found once.
    records_.FindOrInsertEach(
        group.size(), [&](size_t k, uint8_t* key) { std::memcpy(key, &keys[k], sizeof keys[k]); },
        [&](RecordTable::Entry& entry, bool inserted, size_t k) {
          RecordRow& known = entry.value;
          if (inserted) {
            const auto location =
                refs[k] != nullptr ? databases.RecordLocation(*refs[k]) : locate::Location{};
            known.failed = !location || keys[k] == kLookupFailedKey;
            known.row = &*result.try_emplace(location ? *location : locate::Location{}).first;
          }
          if (known.failed) ++lookupFailures_;
          group[k].value.row = known.row;
          known.row->second.*counter += pending_[done + k];
        });
    done += group.size();
  }
}

AggregatedData Aggregator::Aggregate(const Snapshot& snapshot, const locate::Databases& databases,
                                     exceptflow::ExceptionalFlowLog* exceptional) {
  const auto start = std::chrono::steady_clock::now();
  AggregatedData result;
  addresses_.Clear();
  records_.Clear();
  lookupFailures_ = 0;
  // The databases do not change during an aggregation, so one lookup per
  // remote address gives every flow of it the same row; the send and receive
  // maps share most of their remote addresses.
  addresses_.Reserve(snapshot.Flows());

  // The send maps come first, so the addresses met in them are the first
  // entries of the address table.
  static_assert(isSendMap(0) && isSendMap(1) && !isSendMap(2) && !isSendMap(3));
  size_t sentTo = 0;
  for (size_t i = 0; i < kCounterMaps; ++i) {
    const std::span<const FlowEntry> flows = snapshot.Map(i).Entries();
    const bool send = isSendMap(i);
    const auto counter = kCounterOfMap[i];
    // A chunk of flows at a time: the addresses new in a chunk are resolved
    // right after it, while their entries are still in the caches, with the
    // chunk's bytes to them kept aside until they have their rows.
    for (size_t from = 0; from < flows.size(); from += kChunkFlows) {
      const std::span<const FlowEntry> chunk =
          flows.subspan(from, std::min(kChunkFlows, flows.size() - from));
      const size_t known = addresses_.Size();
      pending_.clear();
      addresses_.FindOrInsertEach(
          chunk.size(),
          [&](size_t k, uint8_t* key) {
            const Address16 remote = RemoteAddress(chunk[k]);
            std::memcpy(key, remote.data(), remote.size());
          },
          [&](AddressTable::Entry& entry, bool inserted, size_t k) {
            AddressRow& address = entry.value;
            const uint64_t bytes = chunk[k].value.total;
            // Wraps on overflow, like every counter here.
            if (send) address.sent += bytes;
            if (inserted) pending_.push_back(0);
            if (address.row != nullptr) {
              address.row->second.*counter += bytes;
            } else {
              pending_[static_cast<size_t>(&entry - addresses_.Entries().data()) - known] += bytes;
            }
          });
      resolveRows(databases, known, counter, result);
    }
    if (send) sentTo = addresses_.Size();
  }

  if (exceptional != nullptr) {
    // One item per address that bytes were sent to: the sum of its flows'
    // bytes adds up to what one item per flow would add up to.
    std::array<exceptflow::SentBytes, 256> sent;
    const auto sentEntries = addresses_.Entries().first(sentTo);
    for (size_t done = 0; done < sentEntries.size();) {
      const size_t n = std::min(sent.size(), sentEntries.size() - done);
      for (size_t k = 0; k < n; ++k) {
        const auto& entry = sentEntries[done + k];
        std::memcpy(sent[k].Remote.data(), entry.key, sent[k].Remote.size());
        sent[k].Location = &entry.value.row->first;
        sent[k].Bytes = entry.value.sent;
      }
      exceptional->Add(std::span(sent).first(n));
      done += n;
    }
    // The section is written within the aggregation's time.
    exceptional->Write();
  }
  logger::Infof("aggregateData elapsed time:{}",
                logger::DurationText(std::chrono::steady_clock::now() - start));
  return result;
}

}  // namespace corvane
