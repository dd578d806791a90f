// The task command line: any text is split into a command and arguments,
// and the record survives its stored form: TO_JSON, the state-file codec
// and reconstitute give back the same command, arguments and identifier.
// The state-file codec and the parameter decoder also get any text.
#include "FuzzSupport.hpp"
#include "taskqueue/Task.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace OrvaneFuzz;
    using Orvane::Json;
    using Task = Orvane::TaskQueue::Task;
    using Serializer = Orvane::TaskQueue::Serializer;
    const std::string_view text = text_of(data, size);

    std::optional<Task> task;
    if (accepted([&] { task.emplace(Task::Params{.cmd = Json(std::string(text)), .id = 7, .nsid = "ns"}); })) {
        std::string saved;
        require(accepted([&] { saved = Serializer::save({task->TO_JSON()}); }), "a task saves");
        std::optional<std::vector<Json>> items;
        require(accepted([&] { items = Serializer::load(saved); }), "a saved task loads");
        require(items && items->size() == 1, "one saved task loads as one");
        std::optional<Task> back;
        require(accepted([&] { back = Task::reconstitute((*items)[0]); }) && back, "a saved task rebuilds");
        require(back->command() == task->command(), "the command survives");
        require(back->args() == task->args(), "the arguments survive");
        require(back->uuid() == task->uuid(), "the identifier survives");
        (void)task->normalized_full_command();
        for (size_t i = 0; i <= task->args().size(); ++i) (void)task->get_arg(i);
    }

    std::optional<std::vector<Json>> items;
    if (accepted([&] { items = Serializer::load(text); }) && items)
        for (const Json& item : *items) accepted([&] { (void)Task::reconstitute(item); });
    accepted([&] { (void)Serializer::decode_param(text); });
    return 0;
}
