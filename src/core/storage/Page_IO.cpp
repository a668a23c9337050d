/*
 * Keeps a write position (block offset, index in the block, block within the step) and turns page
 * numbers into file offsets. Appends write at that position and move it; once a block is full, the
 * next append goes to the step's next block or asks the tail function where a new step may start.
 * Sequential reading follows the step starts in the extension space's index to skip the gaps
 * between steps; without an index it runs straight on from page 0.
 */
#include <core/storage/Page_IO.hpp>

#include <algorithm>

#include <core/exception/ThrowIt.hpp>
#include <core/storage/CFile.hpp>
#include <core/storage/ExtSpace.hpp>

namespace hvk
{

    Page_IO::Page_IO(std::uint64_t base, CFile &file, std::uint32_t page_size, std::uint32_t block_size,
                     std::uint64_t block_offset, std::uint32_t index, std::uint32_t step, TailFunction tail_function,
                     std::optional<std::uint32_t> step_pos)
        : m_base(base), m_page_size(page_size), m_block_size(block_size),
          m_pages_per_block(page_size ? block_size / page_size : 0), m_step(step), m_file(file),
          m_block_offset(block_offset), m_index(index), m_first_page_num((block_offset - base) / page_size),
          m_tail_function(std::move(tail_function)), m_step_pos(step_pos)
    {
    }

    // Zero pages per block makes isFull() true at once, so an append here would call the empty
    // tail function, and std::function then throws std::bad_function_call.
    Page_IO::Page_IO(std::uint64_t base, CFile &file, std::uint32_t page_size)
        : m_base(base), m_page_size(page_size), m_block_size(0), m_pages_per_block(0), m_step(0), m_file(file),
          m_block_offset(base), m_index(0), m_first_page_num(0)
    {
    }

    void Page_IO::advance()
    {
        if (m_step_pos && *m_step_pos + 1 < m_step) {
            m_block_offset += m_block_size;
            m_first_page_num += m_pages_per_block;
            m_index = 0;
            ++*m_step_pos;
            return;
        }
        // The max keeps the new step from starting inside the old one when the tail function
        // reports a lower end. With base 0, 4 KiB pages, 64 KiB blocks and the step's last block
        // at 196608, a tail of 327680 wins over 262144 and the step starts at page 80.
        const std::uint64_t space = std::uint64_t(m_block_size) * (m_step_pos ? m_step - *m_step_pos : 1);
        m_block_offset = std::max(m_block_offset + space, m_tail_function());
        m_first_page_num = (m_block_offset - m_base) / m_page_size;
        m_index = 0;
        m_step_pos = 0;
    }

    std::uint64_t Page_IO::append(const void *page, bool *new_step)
    {
        if (isFull()) {
            advance();
        }
        if (new_step) {
            *new_step = atStepStart();
        }
        m_file.write(m_block_offset + std::uint64_t(m_index) * m_page_size, m_page_size, page);
        return m_first_page_num + m_index++;
    }

    std::uint64_t Page_IO::append(const void *pages, std::uint64_t count)
    {
        // Only the first page's number is returned; pages that fall into a later step need not
        // follow on from it. A full block is left here already, so even a count of 0 can advance.
        const std::uint64_t first = getNextPageNum().first;
        const auto *source = static_cast<const std::uint8_t *>(pages);
        while (count > 0) {
            if (isFull()) {
                advance();
            }
            // The blocks of a step lie side by side, so one write may span several of them but not
            // the step's end. This throws if the position has no step yet and its block is not
            // full.
            const std::uint32_t run = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(getCurrentStepRemainingPages(), count));
            m_file.write(m_block_offset + std::uint64_t(m_index) * m_page_size, std::uint64_t(run) * m_page_size,
                         source);
            moveBy(run);
            count -= run;
            source += std::uint64_t(run) * m_page_size;
        }
        return first;
    }

    void Page_IO::padBlock()
    {
        static constexpr std::uint8_t c_zeros[65536] = {};
        const std::uint64_t end = m_block_offset + m_block_size;
        // Starts at the file's end if that lies past the next free slot, so bytes already there
        // stay; if the file reaches the block's end, nothing is written.
        std::uint64_t at = std::max(m_block_offset + std::uint64_t(m_index) * m_page_size, m_file.size());
        while (at < end) {
            const std::uint64_t count = std::min<std::uint64_t>(end - at, sizeof(c_zeros));
            m_file.write(at, count, c_zeros);
            at += count;
        }
    }

    std::pair<std::uint64_t, std::uint32_t> Page_IO::getNextPageNum(bool *new_step)
    {
        if (isFull()) {
            advance();
        }
        if (new_step) {
            *new_step = atStepStart();
        }
        return {m_first_page_num + m_index, m_pages_per_block - m_index};
    }

    std::uint64_t Page_IO::getEndPageNum(bool *new_step) const
    {
        if (new_step) {
            *new_step = atStepStart();
        }
        // For a full block this is the number just past it, which differs from getNextPageNum()
        // when the next step starts elsewhere.
        return m_first_page_num + m_index;
    }

    std::uint32_t Page_IO::getCurrentStepRemainingPages() const
    {
        if (!m_step_pos) {
            THROWF(InternalException) << "Page_IO::getCurrentStepRemainingPages: step access not initialized";
        }
        if (*m_step_pos >= m_step) {
            return 0;
        }
        return (m_step - *m_step_pos) * m_pages_per_block - m_index;
    }

    void Page_IO::moveBy(std::uint32_t n)
    {
        if (!m_step_pos) {
            THROWF(InternalException) << "Page_IO::moveBy: step access not initialized";
        }
        // Counted in pages from the step's start. With 16 pages per block, step 4, position 1 and
        // index 10, n = 20 gives target 46: block 2, index 14.
        const std::uint64_t target = std::uint64_t(*m_step_pos) * m_pages_per_block + m_index + n;
        if (target > std::uint64_t(m_step) * m_pages_per_block) {
            THROWF(InternalException) << "Page_IO::moveBy: attempt to move beyond the current step";
        }
        // At the exact end of that step, target 64 divides to block 4, which the step lacks; the
        // limit keeps block 3 with index 16, the state isFull() recognises.
        const auto position = static_cast<std::uint32_t>(std::min<std::uint64_t>(target / m_pages_per_block, m_step - 1));
        const std::uint32_t blocks = position - *m_step_pos;
        m_index = static_cast<std::uint32_t>(target - std::uint64_t(position) * m_pages_per_block);
        m_block_offset += std::uint64_t(blocks) * m_block_size;
        m_first_page_num += std::uint64_t(blocks) * m_pages_per_block;
        m_step_pos = position;
    }

    void Page_IO::read(std::uint64_t page_num, void *buffer) const { read(page_num, buffer, 1); }

    // A count that runs past a step's end also takes in whatever lies between steps, which is why
    // Reader limits each read to one step.
    void Page_IO::read(std::uint64_t page_num, void *buffer, std::uint32_t count) const
    {
        m_file.read(m_base + page_num * m_page_size, std::uint64_t(count) * m_page_size, buffer);
    }

    void Page_IO::write(std::uint64_t page_num, const void *page)
    {
        m_file.write(m_base + page_num * m_page_size, m_page_size, page);
    }

    std::uint64_t Page_IO::tail() const
    {
        if (m_step_pos) {
            return m_block_offset + std::uint64_t(m_step - *m_step_pos) * m_block_size;
        }
        return m_block_offset + m_block_size;
    }


    struct Page_IO::StepIterator::Items
    {
        // Stands one item ahead of the current step, because a step's length follows from the
        // start of the next.
        std::unique_ptr<REL_Index::const_iterator> m_it;
    };

    Page_IO::StepIterator::StepIterator(const ExtSpace &ext_space)
    {
        if (auto it = ext_space.tryBegin()) {
            m_it = std::make_unique<Items>(Items{std::move(it)});
        }
        ++*this;
    }

    // Defaulted here, like the destructor, because unique_ptr needs Items complete to delete it.
    Page_IO::StepIterator::StepIterator(StepIterator &&) noexcept = default;

    Page_IO::StepIterator::~StepIterator() = default;

    Page_IO::StepIterator &Page_IO::StepIterator::operator++()
    {
        if (m_it && !m_it->m_it->is_end()) {
            const REL_Item &item = **m_it->m_it;
            m_step_storage_page_num = item.m_storage_page_num;
            m_step_rel_page_num = item.m_rel_page_num;
            ++*m_it->m_it;
        } else {
            m_step_storage_page_num.reset();
            m_step_rel_page_num.reset();
        }
        return *this;
    }

    std::optional<std::uint64_t> Page_IO::StepIterator::tryGetStepPages() const
    {
        if (!m_it || m_it->m_it->is_end() || !m_step_rel_page_num) {
            return std::nullopt;
        }
        return (**m_it->m_it).m_rel_page_num - *m_step_rel_page_num;
    }

    Page_IO::Reader::Reader(const Page_IO &page_io, const ExtSpace &ext_space, std::optional<std::uint64_t> end_page_num)
        : m_page_io(page_io), m_steps(ext_space), m_next_page_num(getFirstPageNum(ext_space))
    {
        page_io.getFile().refresh();
        m_end_page_num = endPageNum();
        if (end_page_num) {
            m_end_page_num = std::min(m_end_page_num, *end_page_num);
        }
    }

    std::uint64_t Page_IO::Reader::endPageNum() const
    {
        m_page_io.getFile().refresh();
        const std::uint64_t size = m_page_io.getFile().size();
        // The division drops a partly written last page from the count.
        return size < m_page_io.getBase() ? 0 : (size - m_page_io.getBase()) / m_page_io.getPageSize();
    }

    std::uint64_t Page_IO::Reader::getFirstPageNum(const ExtSpace &ext_space)
    {
        const auto it = ext_space.tryBegin();
        return it && !it->is_end() ? (**it).m_storage_page_num : 0;
    }

    std::uint64_t Page_IO::Reader::next(std::vector<std::uint8_t> &buffer, std::uint64_t &first_page_num,
                                        std::uint64_t max_bytes)
    {
        const std::uint32_t page_size = m_page_io.getPageSize();
        const std::uint64_t max_pages = max_bytes / page_size;
        // The buffer only grows, so it can be larger than the pages returned; the count tells how
        // much of it is valid.
        if (buffer.size() < max_pages * page_size) {
            buffer.resize(max_pages * page_size);
        }
        first_page_num = m_next_page_num;
        std::uint64_t count =
            m_end_page_num > m_next_page_num ? std::min(m_end_page_num - m_next_page_num, max_pages) : 0;
        const auto step_pages = m_steps.is_end() ? std::nullopt : m_steps.tryGetStepPages();
        if (step_pages) {
            // Pages left in the current step; the last step, or an area without an index, is
            // bounded only by the end page and max_bytes.
            count = std::min(count, *m_steps + *step_pages - m_next_page_num);
        }
        if (count == 0) {
            return 0;
        }
        m_page_io.read(m_next_page_num, buffer.data(), static_cast<std::uint32_t>(count));
        m_next_page_num += count;
        // The next read jumps over what lies between steps: a step at page 16 with 64 pages ends
        // before 80, and the next may start at 112.
        if (step_pages && m_next_page_num >= *m_steps + *step_pages) {
            ++m_steps;
            if (!m_steps.is_end()) {
                m_next_page_num = *m_steps;
            }
        }
        return count;
    }

}
