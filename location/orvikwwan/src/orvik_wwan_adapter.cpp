// The WWAN positioning adapter: the engine's data-service request on the
// shared location task, the engine's lists for the client, and the
// client's answer injected back into the engine.
#include <stdlib.h>
#include <string.h>

#include "loc_log.h"
#include "orvik_wwan_client.h"

namespace ravel_orvikwwan {

namespace {

struct AdapterMsg : LocMsg {
  OrvikWwanRavelAdapter *mAdapter;
  explicit AdapterMsg(OrvikWwanRavelAdapter *a) : mAdapter(a) { a->holdForMsg(); }
  ~AdapterMsg() override { mAdapter->releaseFromMsg(); }
};

// The record travels as a copy: the client's own is refilled by the next
// cycle, which may start before this step runs.
struct OrvikWwanInjectStep : AdapterMsg {
  OrvikWwanDownloadData mData;
  ravel_core::RavelApiBase *mEngine;
  OrvikWwanInjectStep(OrvikWwanRavelAdapter *a, ravel_core::RavelApiBase *engine, const OrvikWwanDownloadData &d)
      : AdapterMsg(a), mData(d), mEngine(engine) {}
  void proc() const override {
    const uint32_t rc = mEngine->injectOrvikWwanData(&mData);
    switch (rc) {
    case 0:
      LOC_LOGI("injectSpry-T Data success");
      LOC_LOGI("Spry-T MODEM INJECTION SUCCESS");
      break;
    case 1:
      LOC_LOGE("injectSpry-TData fail");
      LOC_LOGE("Spry-T MODEM INJECTION FAILURE, RETRY LEGACY");
      break;
    case 2:
      LOC_LOGE("injectSpryData fail. reason: invalid arguments.");
      LOC_LOGE("Spry-T MODEM INJECTION FAILURE");
      break;
    default: LOC_LOGE("injectSpry-TData unknown rc = %d", (int)rc);
    }
  }
};

}  // namespace

struct OrvikWwanCleanUp : AdapterMsg {
  void (*mDone)(void *);
  void *mArg;
  OrvikWwanCleanUp(OrvikWwanRavelAdapter *a, void (*done)(void *), void *arg) : AdapterMsg(a), mDone(done), mArg(arg) {}
  void proc() const override {
    mAdapter->releaseServiceRequest();
    OrvikWwanClient::destroyInstance();
    mAdapter->mClient = nullptr;
    if (mDone) mDone(mArg);
  }
};

OrvikWwanRavelAdapter::OrvikWwanRavelAdapter()
    : RavelAdapterBase(0x80000, ravel_core::LocDualContext::getLocFgContext("orvikwwan-loc-api"), 0, 0) {
  LOC_LOGI("OrvikWwanRavelAdapter created.");
}

OrvikWwanRavelAdapter::~OrvikWwanRavelAdapter() {
  LOC_LOGI("OrvikWwanRavelAdapter deconstructor.");
  sys_free(mServiceRequest);
}

void OrvikWwanRavelAdapter::releaseServiceRequest() {
  sys_free(mServiceRequest);
  mServiceRequest = nullptr;
}

bool OrvikWwanRavelAdapter::reportOrvikWwanDataService(const OrvikWwanDataServiceRequest &request) {
  if (!mServiceRequest) {
    mServiceRequest = static_cast<OrvikWwanDataServiceRequest *>(sys_malloc(sizeof request));
    // The encoder reads the stored request: without it no cycle starts.
    if (!mServiceRequest) {
      LOC_LOGE("no memory for the WWAN data-service request: not served");
      return true;
    }
    memcpy(mServiceRequest, &request, sizeof request);
  }
  mClient = OrvikWwanClient::getInstance(this);
  if (!mClient) {
    LOC_LOGE("no memory for the WWAN positioning client");
    return true;
  }
  mClient->startSession();
  return true;
}

void OrvikWwanRavelAdapter::injectOrvikWwanData(const OrvikWwanDownloadData &data) {
  LOC_LOGI("injectOrvikWwanData: status %d, %u cells", (int)data.downloadStatus, (unsigned)data.numCells);
  releaseServiceRequest();
  auto *m = new OrvikWwanInjectStep(this, engine(), data);
  if (m) sendMsg(m);
  else LOC_LOGE("no memory for the injection");
}

uint32_t OrvikWwanRavelAdapter::getBsObsList(OrvikWwanBsObsList *list) {
  if (!list) return 2;
  return engine()->getOrvikWwanBsObsList(*list);
}

uint32_t OrvikWwanRavelAdapter::getCellIdList(OrvikWwanCellIdList *list) {
  if (!list) return 2;
  return engine()->getOrvikWwanCellIdList(*list);
}

void OrvikWwanRavelAdapter::cleanUpCommand(void (*done)(void *), void *arg) {
  auto *m = new OrvikWwanCleanUp(this, done, arg);
  if (!m) {
    if (done) done(arg);
    return;
  }
  sendMsg(m);
}

}  // namespace ravel_orvikwwan
