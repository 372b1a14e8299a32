// A data call of the location clients' own, with name resolution over it.
// Blocking start and stop wait for the call's events or their time-out;
// their waiting state is shared by every instance, so one blocking start
// and one blocking stop run at a time across the location clients.
#ifndef LOC_NET_IFACE_H
#define LOC_NET_IFACE_H

#include <stdint.h>

#include "loc_os.h"
#include "loc_timer.h"
#include "zubo_dss.h"

#define LOC_PATH_DSS_CONF "/location/dss.conf"

class LocNetIface : public LocHeapObject {
public:
  typedef void (*ConnectionCallback)(int connected, void *arg);

  LocNetIface(ConnectionCallback callback, void *arg);
  ~LocNetIface();

  // 0 when the start was issued or the call is up already, -1 on failure.
  int startDataCall();
  // 0 when the stop was issued, -1 on failure. With release the handle
  // goes at once; without, when the network-down event comes.
  int stopDataCall(bool release);
  // Seconds. 0 once the network came up, -1 otherwise.
  int startDataCallBlocking(uint32_t timeout);
  int stopDataCallBlocking(uint32_t timeout);

  bool holdsHandle() const { return mHandle != 0; }
  uint16_t addressFamily() const { return mFamily; }

  // 4 bytes of an IPv4 address into address: 0 or -1.
  static int LocNetIface_gethostbyname(LocNetIface *iface, const char *host, uint8_t address[4]);

private:
  ConnectionCallback mCallback;
  void *mCallbackArg;
  uint8_t mDssInitialised = 0;
  zubo_DSS_Hndl mHandle = 0;
  uint16_t mFamily = 255;
  uint8_t mStartPending = 0;
  uint8_t mStopPending = 0;
  LocUtilTimer mStartTimer;
  LocUtilTimer mStopTimer;

  static void dssEventCallback(zubo_DSS_Hndl handle, void *user_data, int32_t event, dss_evt_payload *payload,
                               int32_t link_index);
  static void sBlockingStartTimerCb(void *iface);
  static void sBlockingStopTimerCb(void *iface);
  void releaseHandle();
  int addDnsServers();
};

#endif
