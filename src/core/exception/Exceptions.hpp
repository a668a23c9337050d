// AbstractException and its tree: every error the system raises. Each exception carries
// the number of its class, a description, a further description and its throw site.
// what() is the log text; it rewrites a cache field, so one exception object is used by
// one thread at a time. Classes of the tree add no fields and no virtual operations.
#pragma once

#include <exception>
#include <string>

namespace hvk
{

    class AbstractException : public std::exception
    {
    public:
        explicit AbstractException(int number);
        ~AbstractException() override;

        const char *what() const noexcept override;

        int getNumber() const { return m_number; }

        const std::string &getDesc() const { return m_desc; }
        void setDesc(const std::string &desc);
        void setDesc(int value);
        void setDesc(char value);

        const std::string &getMoreDesc() const { return m_more_desc; }
        void setMoreDesc(const std::string &desc);
        void setMoreDesc(int value);
        void setMoreDesc(char value);
        void addMoreDesc(const std::string &desc);

        const std::string &getFile() const { return m_file; }
        void setFile(const std::string &file);
        int getLine() const { return m_line; }
        void setLine(int line);
        const std::string &getFunction() const { return m_function; }
        void setFunction(const std::string &function);

        // The description, then "," and the further description when there is one.
        std::string getFullDesc() const;
        // Mangled run-time type name of the most derived class.
        std::string getName() const;
        std::string getXmlMsg() const;
        std::string getLogMsg() const;

    private:
        int m_number;
        std::string m_desc;
        std::string m_more_desc;
        std::string m_file;
        int m_line = 0;
        std::string m_function;
        mutable std::string m_log_text;
    };

    class CriticalException : public AbstractException
    {
    public:
        explicit CriticalException(int number) : AbstractException(number) {}
    };

    class RecoverableException : public AbstractException
    {
    public:
        explicit RecoverableException(int number) : AbstractException(number) {}
    };

    // Broken invariants, corrupt or unexpected data, unsupported operations.
    class InternalException : public CriticalException
    {
    public:
        explicit InternalException(int number = 1) : CriticalException(number) {}
    };

    class OutOfDiskSpaceException : public CriticalException
    {
    public:
        OutOfDiskSpaceException() : CriticalException(4) {}
    };

    class MemoryException : public CriticalException
    {
    public:
        MemoryException() : CriticalException(10) {}
    };

    // A class or a Python type cannot be found.
    class ClassNotFoundException : public CriticalException
    {
    public:
        ClassNotFoundException() : CriticalException(11) {}
    };

    // An operation that the access type of a prefix does not allow.
    class AccessTypeException : public CriticalException
    {
    public:
        AccessTypeException() : CriticalException(12) {}
    };

    // Access to an invalid persistent address.
    class BadAddressException : public CriticalException
    {
    public:
        BadAddressException() : CriticalException(13) {}
    };

    // An index out of range.
    class IndexException : public CriticalException
    {
    public:
        IndexException() : CriticalException(14) {}
    };

    class CacheException : public CriticalException
    {
    public:
        CacheException() : CriticalException(15) {}
    };

    // Storage and file errors, corrupt stored bytes.
    class IOException : public RecoverableException
    {
    public:
        explicit IOException(int number = 2) : RecoverableException(number) {}
    };

    // A bad argument or request of the caller.
    class InputException : public RecoverableException
    {
    public:
        explicit InputException(int number = 3) : RecoverableException(number) {}
    };

    class KeyNotFoundException : public InputException
    {
    public:
        explicit KeyNotFoundException(int number) : InputException(number) {}
    };

    // The named prefix does not exist.
    class PrefixNotFoundException : public RecoverableException
    {
    public:
        PrefixNotFoundException() : RecoverableException(16) {}
    };

}
