// The requests every sensor serves, on its request worker.
#include <cstring>

#include "core/orv_log.h"
#include "msg/orv_fbb.h"
#include "msg/orv_msg.h"
#include "sensor/orv_sensor.h"
#include "sensor/orv_sensor_mgr.h"

namespace orv {

OrvErr OrvSensor::ProcessReq(OrvServerReq* req) {
  switch (req->Header()->req_type()) {
    case kOrvReqTypeSensorInfo:
      return ProcessSensorInfoReq(req);
    default:
      return OrvServer::ProcessReq(req);
  }
}

OrvErr OrvSensor::ProcessSensorInfoReq(OrvServerReq* req) {
  OrvSensorMgrInst* mgr = OrvSensorMgr::inst_;
  OrvString path;
  if (reg_node_) {
    OrvErr err = OrvRegistryMgr::inst_->GetNodePath(reg_node_.get(), &path);
    if (err != kOrvErrNone) {
      return err;
    }
  }
  int64_t min_min_delay_ns = mgr != nullptr ? mgr->GetMinMinDelayNs() : OrvSensorMgrInst::kDefaultMinMinDelayNs;
  OrvFbb<OrvMsgSensorInfoRespBuilder> payload;
  flatbuffers::FlatBufferBuilder& fbb = payload.Fbb();
  auto text = [&fbb](char const* s) {
    return fbb.CreateVector(reinterpret_cast<int8_t const*>(s), std::strlen(s) + 1);
  };
  auto name_vec = text(name());
  auto vendor_vec = text(vendor_);
  auto path_vec = text(path.c_str());
  OrvMsgSensorInfoRespBuilder* info = payload.Table();
  info->add_name(name_vec);
  info->add_sensor_type(sensor_type_);
  info->add_max_range(max_range_);
  info->add_min_delay_ns(static_cast<uint64_t>(GetMinDelayNs(min_min_delay_ns)));
  info->add_fifo_max_event_count(fifo_capacity_);
  info->add_fifo_reserved_event_count(fifo_capacity_);
  info->add_max_delay_ns(static_cast<uint64_t>(max_delay_ns_));
  info->add_vendor(vendor_vec);
  info->add_src_supported(src_supported_);
  info->add_resolution(resolution_);
  info->add_registry_path(path_vec);
  info->add_sensor_value(priority_);
  info->add_unbounded_min_delay_ns(static_cast<uint64_t>(GetMinDelayNs(0)));
  info->add_hidden(hidden_);
  return SendResp(req, kOrvReqTypeSensorInfo, &payload);
}

}  // namespace orv
