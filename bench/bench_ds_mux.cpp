// Bytes through one multiplexer channel: a logical port's 1500-byte chain cut
// into layer-1 frames of N1 bytes, encoded and handed to the physical
// stream's driver, on the virtual clock. range(0) is N1.
#include <benchmark/benchmark.h>
#include <string.h>

#include "bench_kernel_main.h"
#include "ds_mux_api.h"
#include "dsm_packet.h"
#include "m2m_vsd.h"
#include "sio.h"
#include "sio_internal.h"

namespace {

constexpr uint16_t kChainBytes = 1500;
uint8_t g_bytes[kChainBytes];
uint64_t g_wire_bytes;

sio_status phys_open(sio_open_type *) { return SIO_OPEN_OK; }
void phys_close(sio_stream_id, sio_port_id, sio_done_cb done) {
  if (done) done();
}
void phys_ioctl(sio_stream_id, sio_port_id, sio_ioctl_cmd cmd, sio_ioctl_param *param) {
  if ((cmd == SIO_CTL_READ_DTR || cmd == 0x31u) && param && param->state) *param->state = 1;
}
void phys_transmit(sio_stream_id, sio_port_id, dsm_item_type *chain) {
  g_wire_bytes += dsm_length_packet(chain);
  dsm_free_packet(&chain, __FILE_NAME__, __LINE__);
}
constexpr sio_port_driver_fns kPhysFns = {phys_open, phys_close, phys_ioctl, phys_transmit, nullptr,
                                          nullptr,   nullptr,    nullptr,    nullptr,       nullptr};
uint32_t phys_init(sio_register_fn reg) {
  sio_device_registration r{};
  r.driver_available = 1;
  r.driver_list = &kPhysFns;
  r.port_id = SIO_PORT_UART1;
  return reg(&r);
}

void serve() {
  while (uint32_t raised = vekt_signal_get(ds_mux_get_sig_obj()) & ds_mux_get_sig_mask() & ~0x6018u)
    ds_mux_dispatch_sigs(raised);
}

void host_send(const uint8_t *frame, uint16_t len) {
  ds_mux_update_phys_rx_wmk(dsm_buf_to_packet(frame, len));
  serve();
}

sio_stream_id g_phys_stream;
dsm_watermark_type g_phys_rx;
queue_type g_phys_rx_q;

void setup() {
  dsm_init();
  memset(g_bytes, 0x5A, sizeof g_bytes);
  static const sio_driver_init_fn inits[] = {sio_third_party_os_init, ds_mux_ext_sio_init, m2m_vsd_driver_init,
                                             phys_init};
  sio_driver_init_table_set(inits, std::size(inits));
  ds_mux_powerup();
  sio_init();
  ds_mux_task_start();
  sio_open_type o{};
  o.port_id = SIO_PORT_UART1;
  o.stream_mode = SIO_MODE_RAW;
  dsm_queue_init(&g_phys_rx, 1000, &g_phys_rx_q);
  o.rx_queue = &g_phys_rx;
  g_phys_stream = sio_open(&o);
}

void BM_DsMuxLayer1Transmit(benchmark::State &state) {
  ds_mux_cmux_params p{};
  ds_mux_set_N1(static_cast<uint32_t>(state.range(0)), &p);
  if (ds_mux_passive_init(&p) != 0 || ds_mux_active_init(g_phys_stream, nullptr) != 0) {
    state.SkipWithError("the multiplexer did not start");
    return;
  }
  static const uint8_t kSabm0[] = {0xF9, 0x03, 0x3F, 0x01, 0x1C, 0xF9};
  static const uint8_t kSabm1[] = {0xF9, 0x07, 0x3F, 0x01, 0xDE, 0xF9};
  static const uint8_t kDisc0[] = {0xF9, 0x03, 0x53, 0x01, 0xFD, 0xF9};
  host_send(kSabm0, sizeof kSabm0);
  dsm_watermark_type rx{}, tx{};
  queue_type rx_q{}, tx_q{};
  dsm_queue_init(&rx, 100000, &rx_q);
  dsm_queue_init(&tx, 100000, &tx_q);
  sio_open_type o{};
  o.port_id = DS_MUX_SIO_PORT_1;
  o.stream_mode = SIO_MODE_RAW;
  o.rx_queue = &rx;
  o.tx_queue = &tx;
  sio_stream_id port = sio_open(&o);
  sio_ioctl_param none{};
  sio_ioctl(port, SIO_CTL_RX_FLOW_ON, &none);
  serve();
  host_send(kSabm1, sizeof kSabm1);
  for (auto _ : state) {
    sio_transmit(port, dsm_buf_to_packet(g_bytes, kChainBytes));
    serve();
  }
  state.SetBytesProcessed(state.iterations() * kChainBytes);
  state.counters["wire_bytes_per_chain"] = static_cast<double>(g_wire_bytes) / static_cast<double>(state.iterations());
  g_wire_bytes = 0;
  sio_close(port, nullptr);
  host_send(kDisc0, sizeof kDisc0);
  dsm_queue_destroy(&rx, __FILE_NAME__, __LINE__);
  dsm_queue_destroy(&tx, __FILE_NAME__, __LINE__);
}
BENCHMARK(BM_DsMuxLayer1Transmit)->Arg(31)->Arg(127)->Arg(1500);

}  // namespace

int main(int argc, char **argv) { return bench_kernel::main(argc, argv, setup); }
