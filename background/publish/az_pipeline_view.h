// The upload pipeline of the process's client (AzurePublishAPI::Instance)
// under fixed names, for code that inspects it without holding the client:
// each name reads the pipeline of the client that exists at the time, and
// finds nothing (an empty list, a null lock) while there is none.
#pragma once

#include <cstdint>

#include "korvcore/korvcore.h"
#include "korvcore/kr_vector.h"
#include "upload_pipeline.h"

// The pipeline of the process's client, or null while there is no client.
// For the thread that creates and destroys the client.
UploadPipeline* ClientUploadPipeline();

// One list of the client's pipeline; read it under its lock.
template <class T>
class AzPipelineList {
public:
    using List = const kr_vector<T>& (UploadPipeline::*)() const;
    constexpr explicit AzPipelineList(List list) : list_(list) {}
    uint32_t count() const { return get().count(); }
    const T* begin() const { return get().begin(); }
    const T* end() const { return get().end(); }
    const T& operator[](uint32_t i) const { return get()[i]; }

private:
    const kr_vector<T>& get() const {
        static const kr_vector<T> none;
        const UploadPipeline* pipeline = ClientUploadPipeline();
        return pipeline ? (pipeline->*list_)() : none;
    }
    List list_;
};

// One lock of the client's pipeline.
class AzPipelineLock {
public:
    using Lock = mp_mutex (UploadPipeline::*)() const;
    constexpr explicit AzPipelineLock(Lock lock) : lock_(lock) {}
    operator mp_mutex() const {
        const UploadPipeline* pipeline = ClientUploadPipeline();
        return pipeline ? (pipeline->*lock_)() : nullptr;
    }

private:
    Lock lock_;
};

inline constexpr AzPipelineList<AzItemToUpload*> g_pending_uploads{&UploadPipeline::Pending};
inline constexpr AzPipelineList<AzItemToUpload*> g_finished_uploads{&UploadPipeline::Finished};
inline constexpr AzPipelineList<AzUploadThread*> g_upload_threads{&UploadPipeline::Threads};
inline constexpr AzPipelineLock g_upload_mutex{&UploadPipeline::QueueLock};  // taken before the pending lock
inline constexpr AzPipelineLock g_pending_mutex{&UploadPipeline::PendingLock};
inline constexpr AzPipelineLock g_finished_mutex{&UploadPipeline::FinishedLock};

// Destroys the items still waiting in the client's pipeline
// (UploadPipeline::DiscardPending).
void DiscardPendingUploads();
