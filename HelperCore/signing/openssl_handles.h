#pragma once

#include <memory>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace vorlanti {

// Owns an OpenSSL object and frees it with the library's own function when it goes.
template <auto release>
struct OpenSslRelease {
    template <class T>
    void operator()(T* handle) const {
        release(handle);
    }
};

using BioHandle = std::unique_ptr<BIO, OpenSslRelease<BIO_free>>;
using CmsHandle = std::unique_ptr<CMS_ContentInfo, OpenSslRelease<CMS_ContentInfo_free>>;
using X509Handle = std::unique_ptr<X509, OpenSslRelease<X509_free>>;
using X509StoreHandle = std::unique_ptr<X509_STORE, OpenSslRelease<X509_STORE_free>>;
using KeyHandle = std::unique_ptr<EVP_PKEY, OpenSslRelease<EVP_PKEY_free>>;

} // namespace vorlanti
