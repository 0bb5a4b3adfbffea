# The server certificate, checked field by field.
relay_test(identity_test identity_test.cpp)
