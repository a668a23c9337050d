// expectError<E>(call, message): the call must throw E whose description is the message
// (the throw-site builder ends every description with a line break).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <core/exception/Exceptions.hpp>

namespace hvk::testing
{

    template <typename E, typename F> void expectError(F &&call, const std::string &message)
    {
        try {
            call();
            ADD_FAILURE() << "no exception, expected: " << message;
        } catch (const E &e) {
            EXPECT_EQ(e.getDesc(), message + "\n");
        }
    }

}
