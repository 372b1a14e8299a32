// One WWAN positioning cycle: engine request, data call, the modem's cells
// and observations, upload, data call down, the server's answer injected.
// Steps run on the adapter's task (the shared location task) except the
// upload and the release of its HTTP resources, which run on the download
// task. Every cycle ends through onOrvikWwanDownloadResult, once, and the
// engine then gets a record with the cycle's status.
#include "orvik_wwan_client.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "loc_cfg.h"
#include "loc_log.h"
#include "loc_platform.h"
#include "orvik_wwan_data_request.h"
#include "ravel_pcid.h"
#include "vekt.h"

namespace ravel_orvikwwan {

namespace {

OrvikWwanClient *g_client = nullptr;

OrvikProtocolContext *newProtocolContext() {
  void *p = sys_malloc(sizeof(OrvikProtocolContext));
  return p ? new (p) OrvikProtocolContext() : nullptr;
}

void freeProtocolContext(OrvikProtocolContext *&pc) {
  if (!pc) return;
  orvik_prot_free_encode(pc);
  orvik_prot_free_decode(pc);
  sys_free(pc);
  pc = nullptr;
}

template <typename T> T *zeroed(T *p) {
  if (!p) p = static_cast<T *>(sys_malloc(sizeof(T)));
  if (p) memset(p, 0, sizeof(T));
  return p;
}

struct OrvikWwanDataDownloadResult : LocMsg {
  OrvikWwanClient *mClient;
  int32_t mStatus;
  uint8_t *mData;
  uint32_t mLength;
  OrvikWwanDataDownloadResult(OrvikWwanClient *c, int32_t s, uint8_t *d, uint32_t n)
      : mClient(c), mStatus(s), mData(d), mLength(n) {}
  void proc() const override {
    LOC_LOGD("Spry-T Test DownloadResultMsg proc()");
    if (!OrvikWwanClient::alive(mClient)) {
      sys_free(mData);
      return;
    }
    if (mClient->dataRequest()) mClient->dataRequest()->releaseHttp();
    mClient->onOrvikWwanDownloadResult(mStatus, mData, mLength);
  }
};

struct OrvikWwanDownloadResultMsg : LocMsg {
  OrvikWwanClient *mClient;
  int32_t mStatus;
  uint8_t *mData;
  uint32_t mLength;
  OrvikWwanDownloadResultMsg(OrvikWwanClient *c, int32_t s, uint8_t *d, uint32_t n)
      : mClient(c), mStatus(s), mData(d), mLength(n) {}
  void proc() const override {
    LOC_LOGD("Spry-T DownloadResultMsg proc()");
    if (!OrvikWwanClient::alive(mClient)) {
      sys_free(mData);
      return;
    }
    mClient->onOrvikWwanDownloadResultInternal(mStatus, mData, mLength);
  }
};

void uploadStep(void *arg) {
  LOC_LOGD("%s", "OrvikWwanUploadRequestThread");
  auto *c = static_cast<OrvikWwanClient *>(arg);
  if (OrvikWwanClient::alive(c)) c->dataRequest()->handleOrvikWwanDataRequest();
}

void uploadRequestStep(void *arg) {
  auto *c = static_cast<OrvikWwanClient *>(arg);
  if (OrvikWwanClient::alive(c)) c->sendMsgOrvikWwanUploadRequest();
}

}  // namespace

// ----- timer

OrvikWwanTimer::OrvikWwanTimer(const char *name) {
  strncpy(mName, name ? name : "", sizeof mName - 1);
  mName[sizeof mName - 1] = 0;
  LOC_LOGD("SpryTimer %s created.", mName);
}

OrvikWwanTimer::~OrvikWwanTimer() { LocTimer::stop(); }

void OrvikWwanTimer::configure(uint32_t seconds, Callback cb, void *arg) {
  mTimeoutMs = seconds * 1000u;
  mCb = cb;
  mArg = arg;
}

void OrvikWwanTimer::start() {
  LOC_LOGD("start timer %s, waiting %ld ms...", mName, (long)mTimeoutMs);
  mStarted = 1;
  LocTimer::start(mTimeoutMs);
}

void OrvikWwanTimer::stop() {
  if (!mStarted) {
    LOC_LOGD("spry timer [%s] not started yet", mName);
    return;
  }
  LOC_LOGD("stop timer %s ", mName);
  LocTimer::stop();
  mStarted = 0;
}

void OrvikWwanTimer::timeOutCallback() {
  LOC_LOGD("timer %s timeout", mName);
  LocTimer::stop();
  mStarted = 0;
  if (mCb) mCb(mArg);
}

// ----- client

OrvikWwanClient *OrvikWwanClient::getInstance(OrvikWwanRavelAdapter *adapter) {
  if (!g_client) g_client = new OrvikWwanClient(adapter);
  return g_client;
}

void OrvikWwanClient::resetInstance() { g_client = nullptr; }

bool OrvikWwanClient::alive(const OrvikWwanClient *c) { return c && c == g_client; }

void OrvikWwanClient::destroyInstance() {
  // Gone before its parts go: a download task or an HTTP callback still
  // finishing meanwhile finds no client to report to.
  OrvikWwanClient *c = g_client;
  g_client = nullptr;
  delete c;
}

OrvikWwanClient::OrvikWwanClient(OrvikWwanRavelAdapter *adapter)
    : mNetIface(locNetIfaceCallback, this), mAdapter(adapter) {}

OrvikWwanClient::~OrvikWwanClient() {
  LOC_LOGD("~OrvikWwanClient");
  if (mDownloadTask) mDownloadTask->destroy();
  mDownloadTask = nullptr;
  delete mConfig;
  delete mTimer;
  delete mDataRequest;
  delete mNvItems;
  freeProtocolContext(mProtocolContext);
  sys_free(mDownloadData);
  sys_free(mBsObsList);
  sys_free(mCellIdList);
}

void OrvikWwanClient::locNetIfaceCallback(int, void *arg) {
  if (!arg) LOC_LOGE("%s:NULl pointer after static cast", "locNetIfaceCallback");
}

void OrvikWwanClient::timerExpired(void *arg) {
  auto *c = static_cast<OrvikWwanClient *>(arg);
  LOC_LOGE("OrvikWwanClient.cpp:OrvikWwanCallback due to expiry in timer ");
  c->mTimer->stop();
  c->onOrvikWwanDownloadResult(ORVIKWWAN_DOWNLOAD_TIMER_EXPIRED, nullptr, 0);
}

bool OrvikWwanClient::initOrvikWwanClient() {
  mBsObsList = zeroed(mBsObsList);
  mCellIdList = zeroed(mCellIdList);
  if (!mBsObsList || !mCellIdList) return false;
  if (!mDataRequest) mDataRequest = new OrvikWwanDataRequest(this);
  if (!mTimer) mTimer = new OrvikWwanTimer("timer");
  if (!mConfig) mConfig = new OrvikWwanConfig(LOC_PATH_CONF);
  if (!mProtocolContext) mProtocolContext = newProtocolContext();
  mDownloadData = zeroed(mDownloadData);
  if (!mNvItems) mNvItems = new OrvikWwanNvItems();
  if (!mDataRequest || !mTimer || !mConfig || !mProtocolContext || !mDownloadData || !mNvItems) return false;
  mTimer->configure(mConfig->interval(), timerExpired, this);
  mPcid = ravel_pcid::getPcid();
  mNvItems->setRetryNumber(0);
  LOC_LOGI("%s: pcid %llx interval %u", "initOrvikWwanClient", (unsigned long long)mPcid,
           (unsigned)mConfig->interval());
  return true;
}

void OrvikWwanClient::startSession() {
  if (mCycleState != 0) {
    LOC_LOGI("Spry-t session running so ignoring current request");
    return;
  }
  LOC_LOGI("Spry-t session started");
  if (!initOrvikWwanClient()) {
    onOrvikWwanDownloadResult(ORVIKWWAN_DOWNLOAD_BLACKLISTED, nullptr, 0);
    return;
  }
  mCycleState = 1;
  const uint64_t until = mNvItems->getBlackListTime();
  const uint64_t now = (uint64_t)loc_os_get_time_sec();
  if (until != kOrvikNoBlackList && now < until) {
    LOC_LOGI("Device is blaclisted till %ld sec", (long)(until - now));
    onOrvikWwanDownloadResult(ORVIKWWAN_DOWNLOAD_BLACKLISTED, nullptr, 0);
    return;
  }
  if (mNetIface.startDataCallBlocking(mConfig->interval()) != 0) {
    LOC_LOGE("FAILURE in starting data call");
    onOrvikWwanDownloadResult(ORVIKWWAN_DOWNLOAD_DATA_CALL_FAILED, nullptr, 0);
    return;
  }
  LOC_LOGI("data call Established");
  mDataCallState = 1;
  auto *m = new LocMsgWrapper(uploadRequestStep, this);
  if (!m) {
    onOrvikWwanDownloadResult(ORVIKWWAN_DOWNLOAD_NO_TASK, nullptr, 0);
    return;
  }
  mAdapter->sendMsg(m);
}

void OrvikWwanClient::sendMsgOrvikWwanUploadRequest() {
  if (mAdapter->getBsObsList(mBsObsList) != 0) {
    LOC_LOGE("FAILED TO get BsObs list from the Modem ");
    memset(mBsObsList, 0, sizeof *mBsObsList);
  }
  if (mAdapter->getCellIdList(mCellIdList) != 0) {
    onOrvikWwanDownloadResult(ORVIKWWAN_DOWNLOAD_CELLS_FAILED, nullptr, 0);
    return;
  }
  OrvikProtocolContext *pc = mProtocolContext;
  pc->pseudoClientId = mPcid;
  pc->serviceRequest = mAdapter->serviceRequest();
  pc->cellList = mCellIdList;
  pc->obsList = mBsObsList;
  pc->result = mDownloadData;
  if (!pc->serviceRequest || !orvik_prot_initialize_encode(pc) || !orvik_prot_encode_upload(pc)) {
    onOrvikWwanDownloadResult(ORVIKWWAN_DOWNLOAD_ENCODE_FAILED, nullptr, 0);
    return;
  }
  if (!mDownloadTask) {
    mDownloadTask = new MsgTask("OrvikWwanDownloadMsgTask");
    if (mDownloadTask && !mDownloadTask->hasThread()) {
      mDownloadTask->destroy();
      mDownloadTask = nullptr;
    }
  }
  LocMsg *m = mDownloadTask ? new LocMsgWrapper(uploadStep, this) : nullptr;
  if (!m) {
    LOC_LOGE("%s:Failed to create new MsgTask for OrvikWwan download", "sendMsgOrvikWwanUploadRequest");
    onOrvikWwanDownloadResult(ORVIKWWAN_DOWNLOAD_NO_TASK, nullptr, 0);
    return;
  }
  mDownloadTask->sendMsg(m);
}

void OrvikWwanClient::onOrvikWwanDataDownloadResult(int32_t status, uint8_t *data, uint32_t length) {
  if (!alive(this)) {
    sys_free(data);
    return;
  }
  auto *m = new OrvikWwanDataDownloadResult(this, status, data, length);
  if (m && mDownloadTask) {
    mDownloadTask->sendMsg(m);
    return;
  }
  delete m;
  if (mDataRequest) mDataRequest->releaseHttp();
  onOrvikWwanDownloadResult(status, data, length);
}

void OrvikWwanClient::onOrvikWwanDownloadResult(int32_t status, uint8_t *data, uint32_t length) {
  if (mDataCallState == 1) {
    mNetIface.stopDataCallBlocking(1);
    mDataCallState = 2;
  }
  auto *m = new OrvikWwanDownloadResultMsg(this, status, data, length);
  if (m) {
    mAdapter->sendMsg(m);
  } else {
    // The cycle must still end: the result is lost, the state is not.
    LOC_LOGE("no memory for the download result");
    sys_free(data);
    mCycleState = 0;
  }
  vekt_timer_sleep(500ull * VEKT_COUNTS_PER_MS);
}

void OrvikWwanClient::onOrvikWwanDownloadResultInternal(int32_t status, uint8_t *data, uint32_t length) {
  LOC_LOGD("%s", "onOrvikWwanDownloadResultInternal");
  if (mCycleState != 1 && mCycleState != 2) {
    sys_free(data);
    return;
  }
  sys_free(mDownloadData);
  mDownloadData = static_cast<OrvikWwanDownloadData *>(sys_malloc(sizeof(OrvikWwanDownloadData)));
  if (mDownloadData) {
    memset(mDownloadData, 0, sizeof *mDownloadData);
    mDownloadData->downloadStatus = status;
    if (status == ORVIKWWAN_DOWNLOAD_SUCCESS) {
      LOC_LOGI("SPRY-T DOWNLOAD SUCCESS, inject data into modem.");
      if (data && mProtocolContext) {
        OrvikProtocolContext *pc = mProtocolContext;
        pc->result = mDownloadData;
        pc->cellList = mCellIdList;
        pc->nowSecs = loc_os_get_time_sec();
        pc->blacklistUntilSecs = 0;
        if (!orvik_prot_decode_download(pc, data, length)) LOC_LOGE("the server's answer did not decode whole");
        if (pc->blacklistUntilSecs > pc->nowSecs)
          mNvItems->setBlackListTime((uint64_t)(pc->blacklistUntilSecs - pc->nowSecs));
        orvik_prot_free_decode(pc);
      }
    } else {
      LOC_LOGE("ORVIK FAILED");
    }
    mAdapter->injectOrvikWwanData(*mDownloadData);
  } else {
    LOC_LOGE("no memory for the download record: nothing injected");
  }
  sys_free(data);
  if (mNvItems) mNvItems->setRetryNumber(0);
  sys_free(mBsObsList);
  sys_free(mCellIdList);
  mBsObsList = nullptr;
  mCellIdList = nullptr;
  mCycleState = 0;
  freeProtocolContext(mProtocolContext);
}

}  // namespace ravel_orvikwwan
