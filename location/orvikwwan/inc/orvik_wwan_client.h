// The WWAN positioning client: one cycle per engine request brings a data
// call up, takes the modem's base-station observations and current cells,
// uploads them to the positioning server, brings the call down and injects
// the server's cell positions into the engine. The adapter receives the
// engine's request on the shared location task and owns the single client.
#ifndef ORVIK_WWAN_CLIENT_H
#define ORVIK_WWAN_CLIENT_H

#include <stdint.h>

#include "loc_msg_task.h"
#include "loc_net_iface.h"
#include "loc_timer.h"
#include "orvik_protocol.h"
#include "orvik_wwan_config.h"
#include "orvik_wwan_types.h"
#include "ravel_core.h"

namespace ravel_orvikwwan {

enum ORVIKWWAN_DOWNLOAD_STATUS : int32_t {
  ORVIKWWAN_DOWNLOAD_SUCCESS = 0,
  ORVIKWWAN_DOWNLOAD_TIMER_EXPIRED = -1,
  ORVIKWWAN_DOWNLOAD_BLACKLISTED = 1,  // or the client's initialisation failed
  ORVIKWWAN_DOWNLOAD_CELLS_FAILED = 2,
  ORVIKWWAN_DOWNLOAD_ENCODE_FAILED = 3,
  ORVIKWWAN_DOWNLOAD_DATA_CALL_FAILED = 4,
  ORVIKWWAN_DOWNLOAD_TLS_FAILED = 5,
  ORVIKWWAN_DOWNLOAD_HTTP_FAILED = 6,
  ORVIKWWAN_DOWNLOAD_REQUEST_FAILED = 7,
  ORVIKWWAN_DOWNLOAD_BAD_RESPONSE = 8,
  ORVIKWWAN_DOWNLOAD_NO_TASK = 9,  // the download task could not be made
};

class OrvikWwanClient;
class OrvikWwanDataRequest;

class OrvikWwanTimer : public LocTimer {
public:
  typedef void (*Callback)(void *arg);
  explicit OrvikWwanTimer(const char *name);
  ~OrvikWwanTimer() override;
  void configure(uint32_t seconds, Callback cb, void *arg);
  void start();
  void stop();
  bool isStarted() const { return mStarted != 0; }
  void timeOutCallback() override;

private:
  char mName[32];
  uint32_t mTimeoutMs = 0;
  Callback mCb = nullptr;
  void *mArg = nullptr;
  uint8_t mStarted = 0;
};

// One step of the client or the adapter run on a message task.
struct LocMsgWrapper : LocMsg {
  void (*mFn)(void *);
  void *mArg;
  LocMsgWrapper(void (*fn)(void *), void *arg) : mFn(fn), mArg(arg) {}
  void proc() const override { mFn(mArg); }
};

class OrvikWwanRavelAdapter : public ravel_core::RavelAdapterBase {
public:
  OrvikWwanRavelAdapter();
  ~OrvikWwanRavelAdapter() override;
  bool reportOrvikWwanDataService(const OrvikWwanDataServiceRequest &request) override;
  void injectOrvikWwanData(const OrvikWwanDownloadData &data);
  uint32_t getBsObsList(OrvikWwanBsObsList *list);
  uint32_t getCellIdList(OrvikWwanCellIdList *list);
  // The front end's last word: the stored request and the client go on
  // the adapter's task, then done(arg) is called there.
  void cleanUpCommand(void (*done)(void *), void *arg);
  const OrvikWwanDataServiceRequest *serviceRequest() const { return mServiceRequest; }
  const MsgTask *msgTask() const { return mMsgTask; }
  void releaseServiceRequest();

private:
  OrvikWwanDataServiceRequest *mServiceRequest = nullptr;
  OrvikWwanClient *mClient = nullptr;
  friend struct OrvikWwanCleanUp;
};

class OrvikWwanClient : public LocHeapObject {
public:
  static OrvikWwanClient *getInstance(OrvikWwanRavelAdapter *adapter);
  static void destroyInstance();
  // A new run of the kernel: what the run before made went with its heap
  // and threads, and is forgotten, not freed.
  static void resetInstance();
  // False once the client is gone: a step still queued for it does nothing.
  static bool alive(const OrvikWwanClient *client);

  void startSession();
  bool initOrvikWwanClient();
  void sendMsgOrvikWwanUploadRequest();
  // From the data request (the HTTP client's thread): posted to the
  // download task, which releases the HTTP resources first.
  void onOrvikWwanDataDownloadResult(int32_t status, uint8_t *data, uint32_t length);
  // Ends a cycle, from whichever thread it ends on.
  void onOrvikWwanDownloadResult(int32_t status, uint8_t *data, uint32_t length);
  void onOrvikWwanDownloadResultInternal(int32_t status, uint8_t *data, uint32_t length);

  OrvikWwanNvItems *nvItems() { return mNvItems; }
  OrvikProtocolContext *protocolContext() { return mProtocolContext; }
  OrvikWwanConfig *config() { return mConfig; }
  OrvikWwanDataRequest *dataRequest() { return mDataRequest; }
  LocNetIface *netIface() { return &mNetIface; }
  MsgTask *downloadTask() { return mDownloadTask; }
  uint8_t cycleState() const { return mCycleState; }
  void setCycleState(uint8_t state) { mCycleState = state; }
  uint8_t dataCallState() const { return mDataCallState; }

private:
  explicit OrvikWwanClient(OrvikWwanRavelAdapter *adapter);
  ~OrvikWwanClient();
  static void locNetIfaceCallback(int connected, void *arg);
  static void timerExpired(void *arg);

  OrvikWwanBsObsList *mBsObsList = nullptr;
  OrvikWwanCellIdList *mCellIdList = nullptr;
  uint64_t mPcid = 0;
  uint8_t mDataCallState = 0;  // 0 none, 1 up, 2 brought down
  uint8_t mCycleState = 0;     // 0 idle, 1 running, 2 answered
  LocNetIface mNetIface;
  OrvikWwanDownloadData *mDownloadData = nullptr;
  OrvikWwanRavelAdapter *mAdapter;
  OrvikWwanConfig *mConfig = nullptr;
  OrvikWwanTimer *mTimer = nullptr;
  OrvikWwanDataRequest *mDataRequest = nullptr;
  OrvikWwanNvItems *mNvItems = nullptr;
  OrvikProtocolContext *mProtocolContext = nullptr;
  MsgTask *mDownloadTask = nullptr;
};

}  // namespace ravel_orvikwwan

#endif
