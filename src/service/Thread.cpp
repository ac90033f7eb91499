/*
 * Creates threads already detached, so the local handle can be dropped; a failed attribute set-up
 * or creation is returned as -1.
 */
#include "service/Thread.h"

#include <pthread.h>

int Thread_StartDetached(void *(*entry)(void *), void *arg) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return -1;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int result = pthread_create(&thread, &attributes, entry, arg);
    pthread_attr_destroy(&attributes);
    return result == 0 ? 0 : -1;
}
