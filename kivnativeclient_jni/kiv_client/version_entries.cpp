// The two constant entries: the native interface version and the capability
// bits (0 to 22) that the Java side checks before it uses an entry family.
#include <jni.h>

namespace {

constexpr jint kAbiVersion = 4;
constexpr jint kCapabilityFlags = 0x7fffff;

}  // namespace

extern "C" JNIEXPORT jint JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_getAbiVersion(JNIEnv*, jclass) {
  return kAbiVersion;
}

extern "C" JNIEXPORT jint JNICALL
Java_org_apache_hadoop_fs_kivfs_object_kiv_jni_NativeKivClient_getCapabilityFlags(JNIEnv*, jclass) {
  return kCapabilityFlags;
}
