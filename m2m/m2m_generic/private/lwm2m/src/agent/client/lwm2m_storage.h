/* The client core's object storage: each agent's objects as text files in
 * its working directory, in three stages ("DEF/" factory, "BST/" after a
 * bootstrap, "CUR/" after server writes), saved after writes and loaded
 * back at start and after a bootstrap. Files are replaced whole through a
 * temporary name and a stage is copied under a temporary name first, so a
 * power cut leaves the old file or stage or the new one, never a mix. */
#ifndef LWM2M_STORAGE_H
#define LWM2M_STORAGE_H

#include <stdint.h>

#include "lwm2m_client_core.h"

#ifdef __cplusplus
extern "C" {
#endif

enum Lwm2mStorageStatus {
  Lwm2mStorage_Def = 0,
  Lwm2mStorage_Bst = 1,
  Lwm2mStorage_Cur = 2,
  Lwm2mStorage_None = 3,
};

#define LWM2M_STORAGE_LINE 96u
#define LWM2M_STORAGE_VALUE 512u
#define LWM2M_STORAGE_SYNC 10u

/* The secrets of the security object (resource 5, the secret key, and 8,
 * the SMS binding keys) are kept only through a storage-encryption service;
 * without one they are not written, and a file's secret lines are not taken.
 * seal/open: 0 with the output and its length (at most out_size). The
 * image sets none: it waits for a storage-encryption service whose cipher,
 * key and record format a definition gives (the services name the calls
 * alone), so the image keeps those secrets unsaved rather than in the clear. */
typedef struct lwm2m_storage_crypt_ops {
  int (*seal)(const uint8_t *in, uint32_t length, uint8_t *out, uint32_t out_size, uint32_t *out_length);
  int (*open)(const uint8_t *in, uint32_t length, uint8_t *out, uint32_t out_size, uint32_t *out_length);
} lwm2m_storage_crypt_ops;
void lwm2m_storage_crypt_set(const lwm2m_storage_crypt_ops *ops);

int Lwm2mCore_GetStorageDirStatus(const char *path);
int Lwm2mCore_ResolveWorkingDir(Lwm2mCore *core, const char *path);
void Lwm2mCore_SetCurrentWorkingDir(Lwm2mCore *core, uint8_t status);
uint8_t Lwm2mCore_GetCurrentWorkingDir(const Lwm2mCore *core);

int Lwm2mCore_storeObjResourceChange(const char *path, Lwm2mCore *core, int32_t objectId, int32_t instanceId);
int Lwm2mCore_updateObjectList(const char *path, int32_t objectId, int32_t instanceId);
int Lwm2mCore_fileCopyToUltimateDirectory(const char *path, const char *stage);
int Lwm2mCore_CleanStorageDirs(const char *path);

int Lwm2mCore_addBootstrappedEntry(Lwm2mCore *core, int32_t objectId, int32_t instanceId);
int Lwm2mCore_saveBootstrappedValuesFromMemory(Lwm2mCore *core);
int Lwm2mCore_hasObjectBootstrappedFromServer(Lwm2mCore *core, int32_t objectId, uint8_t *flag);
int Lwm2mCore_freeBootstrappedEntries(Lwm2mCore *core);

/* The save after a write that answered 204 (by a server or the agent). */
void Lwm2mCore_SaveAfterWrite(Lwm2mCore *core, int32_t objectId, int32_t instanceId);

/* A file that did not load, on the caller's failure list (124 bytes: the
 * link and a name of 1 to 112 characters). The caller frees the records
 * with Lwm2mCore_FreeLoadFailures. */
#define LWM2M_STORAGE_FAILURE_NAME 116u
typedef struct Lwm2mLoadFailure {
  Lwm2mList link;
  char Name[LWM2M_STORAGE_FAILURE_NAME];
} Lwm2mLoadFailure;
void Lwm2mCore_FreeLoadFailures(Lwm2mList *failures);

int Lwm2mCore_loadObjInstanceFromFile(Lwm2mCore *core, const char *file, uint16_t *shortServerId);
int Lwm2mCore_loadObjectsFromFiles(Lwm2mCore *core, const char *path, Lwm2mList *failures);
/* The instances "BST/object_list" lists of one object (0xFFFF: of every
 * object) loaded from the bootstrap stage; 1 when the list was read. */
int Lwm2mCore_loadBootstrappedObjects(Lwm2mCore *core, const char *path, int32_t objectId);

/* The bootstrap server's stored status, "0_0_STS" of the working path: its
 * URI (at most 95 characters) and flag, from a text "<uri>,<flag>".
 * Store: 0, -1 for a malformed text; read: 0, or -1 for a missing, cut or
 * altered file (nothing is set). */
#define LWM2M_STORAGE_URI 96u
int Lwm2mCore_storeBootstrapServerStatus(Lwm2mCore *core, const char *text, int length);
int Lwm2mCore_ReadBootstrapServerStatus(Lwm2mCore *core, char uri[LWM2M_STORAGE_URI], uint8_t *flag);
/* The secret key (resource 5) of the bootstrap-provisioned server, "BST/0_1",
 * opened by the storage-encryption service, as hexadecimal text (at most 64
 * characters); 0, or -1 when there is none to be had. Never traced. */
int Lwm2mCore_ReadStoredBootstrapKey(char key[LWM2M_STORAGE_URI], const char *path);
/* The bootstrap server among the factory security instances ("DEF/"): 0
 * with its URI and *found, -1 without "DEF/object_list", -3 when more than
 * one is marked as bootstrap server. */
int Lwm2mCore_FindDefaultBootstrapServer(char uri[LWM2M_STORAGE_URI], uint8_t *found, const char *path);
int Lwm2mCore_reloadFromFiles(Lwm2mCore *core);
int Lwm2mCore_bootstrapFilesStep(Lwm2mCore *core);

#ifdef __cplusplus
}
#endif

#endif
