/*
 * Splits one flicker byte stream into messages for each client of a sensor. SendData walks the
 * reporter list, looks up the client's state with ClientOf, sends the format first if that client
 * lacks the current generation, and then decides whether the chunk can be decoded and sent. Start
 * and SendFormat bump the generation and announce the format at once. Both sending paths end in
 * SendMsgToClient, and Prune runs before each walk so that clients_ holds no state for reporters
 * that have gone.
 */
#include "drivers/light/orv_flicker_events.h"

#include "core/orv_log.h"
#include "msg/orv_fbb.h"
#include "msg/orv_tx_event.h"

namespace orv {

OrvErr OrvFlickerEventSender::SendMsgToClient(OrvServer* server, OrvMsgEventType type, const uint8_t* bytes,
                                              size_t length, OrvSampleReporter* reporter, bool only_when_ready,
                                              bool* dropped) {
  *dropped = false;
  OrvTransportServer* transport = reporter->client_transport();
  if (transport == nullptr) {
    return kOrvErrNotAvailable;
  }
  // The check comes before the message is built, so a drop costs no allocation here. A drop also
  // returns kOrvErrNone, so a caller must look at *dropped before it counts the event as sent.
  if (only_when_ready && !transport->tx_condition_queue()->IsConditionMet()) {
    *dropped = true;
    return kOrvErrNone;
  }
  OrvTxMsg msg;
  OrvErr err = OrvTxEventInit(type, bytes, length, &msg);
  if (err != kOrvErrNone) {
    return err;
  }
  msg.SetNonWakeUp(reporter->non_wake_up());
  return server->SendMsg(transport, &msg);
}

void OrvFlickerEventSender::Prune(OrvSensor* sensor) {
  for (size_t i = 0; i < clients_.size();) {
    if (OrvSampleReporter::FindReporter(sensor->reporters(), clients_[i].sampling_id) != nullptr) {
      ++i;
      continue;
    }
    // The last entry fills the hole and i stays put, because the moved entry has not been checked
    // yet. With ids 5, 7, 9 and 5 gone, 9 lands in slot 0 and is looked up next. Order in clients_
    // carries no meaning.
    clients_[i] = clients_[clients_.size() - 1];
    clients_.pop_back();
  }
}

OrvFlickerEventSender::Client* OrvFlickerEventSender::ClientOf(OrvSampleReporter* reporter) {
  for (Client& c : clients_) {
    if (c.sampling_id == reporter->sampling_id()) {
      return &c;
    }
  }
  // Generation 0 never equals a generation that was announced, so a new entry gets the format
  // before data. Adding an entry may move the vector's storage, so the returned pointer is good
  // only until the next ClientOf or Prune.
  if (clients_.push_back(Client{reporter->sampling_id(), 0, false, false, 0}) != kOrvErrNone) {
    ORV_LOGE("%s: No memory for the flicker state of sampling id %u.", prefix_, reporter->sampling_id());
    return nullptr;
  }
  return &clients_[clients_.size() - 1];
}

void OrvFlickerEventSender::SendFormatTo(OrvSensor* sensor, OrvSampleReporter* reporter, Client* client) {
  OrvFbb<OrvMsgFlickerFormatBuilder> event;
  OrvMsgFlickerFormatBuilder* b = event.Table();
  // A rate of 0 is left out of the event instead of being sent as a number.
  if (format_.rate_hz != 0) {
    b->add_rate_hz(format_.rate_hz);
  }
  b->add_sample_width(format_.sample_width);
  b->add_is_little_endian(true);
  b->add_lsb_ignore_bits(static_cast<int8_t>(format_.lsb_ignore_bits));
  b->add_msb_ignore_bits(static_cast<int8_t>(format_.msb_ignore_bits));
  b->add_sampling_id(reporter->sampling_id());
  bool dropped = false;
  OrvErr err = SendMsgToClient(sensor, kOrvMsgEventTypeFlickerFormat, event.Data(), event.Size(), reporter, false,
                               &dropped);
  if (err != kOrvErrNone) {
    ORV_LOGE("%s: Failed to send flicker format message err:%d", prefix_, static_cast<int>(err));
    return;
  }
  // Recorded only after a successful send. After a failure the old generation stays, and SendData
  // tries the format again before the client's next chunk.
  client->format_gen = format_gen_;
  // Deltas decode from a capture's start; fixed-size samples from any chunk.
  client->in_stream = !Deltas();
}

void OrvFlickerEventSender::Start(OrvSensor* sensor, const OrvFlickerFormat& format) {
  // A new stream counts from new offsets, so old bases are dropped here; a format change through
  // SendFormat alone keeps them.
  for (Client& c : clients_) {
    c.has_base = false;
  }
  SendFormat(sensor, format);
}

void OrvFlickerEventSender::SendFormat(OrvSensor* sensor, const OrvFlickerFormat& format) {
  format_ = format;
  // The wrap goes to 1, not 0, since 0 marks a client that has had no format.
  format_gen_ = format_gen_ == UINT32_MAX ? 1 : format_gen_ + 1;
  Prune(sensor);
  for (OrvSampleReporter* r = sensor->reporters(); r != nullptr; r = r->next_reporter()) {
    Client* client = r->client_transport() != nullptr ? ClientOf(r) : nullptr;
    if (client != nullptr) {
      SendFormatTo(sensor, r, client);
    }
  }
}

void OrvFlickerEventSender::SendData(OrvSensor* sensor, uint64_t offset, const uint8_t* data, size_t length,
                                     const OrvFlickerDataMeta& meta) {
  Prune(sensor);
  for (OrvSampleReporter* r = sensor->reporters(); r != nullptr; r = r->next_reporter()) {
    Client* client = r->client_transport() != nullptr ? ClientOf(r) : nullptr;
    if (client == nullptr) {
      continue;
    }
    if (client->format_gen != format_gen_) {
      SendFormatTo(sensor, r, client);
      // Still unequal means the format did not go out; the chunk is withheld because the client
      // could not interpret it.
      if (client->format_gen != format_gen_) {
        continue;
      }
    }
    if (!client->in_stream) {
      if (!meta.is_discontinuous) {
        continue;
      }
      client->in_stream = true;
    }
    if (!client->has_base) {
      // The base is fixed by the first chunk that gets this far, before the send. With a first
      // chunk at 4096, one at 4608 carries offset 512.
      client->has_base = true;
      client->base = offset;
    }
    OrvFbb<OrvMsgFlickerDataBuilder> event;
    auto bytes = event.Fbb().CreateVector(data, length);
    OrvMsgFlickerDataBuilder* b = event.Table();
    b->add_data(bytes);
    b->add_offset(static_cast<uint32_t>(offset - client->base));
    b->add_kind(2);
    b->add_channel_mask(meta.channel_mask);
    b->add_gain(meta.gain);
    b->add_dc_offset(-1.0f);
    b->add_lux(-1.0f);
    b->add_saturation_count(meta.saturation_count);
    b->add_is_discontinuous(meta.is_discontinuous);
    b->add_sampling_id(r->sampling_id());
    bool dropped = false;
    OrvErr err = SendMsgToClient(sensor, kOrvMsgEventTypeFlickerData, event.Data(), event.Size(), r, true, &dropped);
    if (err == kOrvErrNone && !dropped) {
      sent_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (dropped) {
      // fetch_add returns the count before this drop, hence the + 1. For n = 8, 8 & 7 is 0 and the
      // line is logged; for n = 6, 6 & 5 is 4 and it is not.
      const uint64_t n = dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
      // The 1st, 2nd, 4th, 8th ... drop: a client that stays busy cannot flood the log.
      if ((n & (n - 1)) == 0) {
        ORV_LOGW("%s: Dropped flicker data for a busy client (%llu dropped so far).", prefix_,
                 static_cast<unsigned long long>(n));
      }
    } else {
      ORV_LOGE("%s: Failed to send flicker data (err:%d)!", prefix_, static_cast<int>(err));
    }
    // A delta stream cannot go on past the missing bytes.
    client->in_stream = !Deltas();
  }
}

}  // namespace orv
