// Part of the LumethBGT program: puts the publish job and publish manager
// factories in place when the program starts, so that the job manager hands
// publish jobs to the publish manager.
#include "publish_worker.h"

namespace {

struct InstallPublishJobs {
    InstallPublishJobs() { BGTInstallPublishJobs(); }
};
const InstallPublishJobs g_install;

}  // namespace
